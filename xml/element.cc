#include "xml/element.h"

#include <expat.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "wire/ascii.h"
#include "xml/arena.h"
#include "xml/bytes.h"

namespace pzxml {

namespace {

// Expat joins a namespace URI and a local name with this byte. XML text
// cannot hold it, not even as a character reference, and Expat turns away
// a namespace URI that holds the separator, so it splits names unambiguously.
constexpr XML_Char kNamespaceSeparator = '\x01';

// The key of an attribute name that its local prefix does not settle (see
// Element::Shape). A prefix that settles a name holds a size of at most
// seven in its top byte, so none equals this.
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

// The fewest attributes whose Shape gets slots.
constexpr size_t kMinSlotted = 4;

// The multipliers that Shape::SlotOf tries, in turn, until the keys of a
// shape fall into distinct slots; odd, with well-mixed high bits.
constexpr std::uint64_t kSlotMultipliers[] = {
    0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
    0xD6E8FEB86659FD93u};

// How many attribute values of one tag Start measures once; those of a tag
// with more attributes are measured again as they are copied.
constexpr size_t kMeasuredValues = 16;

// How many distinct names a parse keeps for sharing beyond those of the
// previous sibling. A stanza uses a dozen or so, so a short list shares
// nearly every name, and a text of many distinct names costs a bounded scan
// of it per name.
constexpr int kSharedNames = 16;

// Even with UTF-8 forced, Expat switches to UTF-16 when the first two bytes
// are a UTF-16 byte order mark or hold a NUL. Neither can begin UTF-8 XML,
// so such a text is turned away before Expat sees it.
bool LooksLikeUtf16(std::string_view text) {
  if (text.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(text[0]);
  auto b1 = static_cast<unsigned char>(text[1]);
  return b0 == 0 || b1 == 0 || (b0 == 0xFE && b1 == 0xFF) ||
         (b0 == 0xFF && b1 == 0xFE);
}

// The largest text whose parser is kept for the next parse; see SpareParser.
constexpr size_t kRecycleBytes = size_t{64} << 10;

// One Expat parser kept for the next parse, so that a stream of stanzas does
// not create and destroy a parser, and Expat's buffers, for each one.
//
// Taking and giving back are single atomic exchanges, so parses on many
// threads stay independent: one that finds the slot empty creates a parser
// of its own, and one that finds it taken on giving back frees its parser.
// Only a parser that read a whole text of at most kRecycleBytes to the end
// without any failure is given back, so a stopped or failed parser is never
// reused and a huge text's buffers are not kept. XML_ParserReset returns a
// taken parser to its state as created, with every handler cleared and a
// fresh hash salt drawn when its next parse starts; each parse then installs
// its handlers and settings anew, exactly as on a new parser.
class SpareParser {
 public:
  ~SpareParser() {
    if (XML_Parser parser = slot_.exchange(nullptr)) XML_ParserFree(parser);
  }

  // A parser ready for a new document in UTF-8, or null when none could be
  // created.
  XML_Parser Take() {
    if (XML_Parser parser = slot_.exchange(nullptr)) {
      if (XML_ParserReset(parser, "UTF-8")) return parser;
      XML_ParserFree(parser);
    }
    return XML_ParserCreateNS("UTF-8", kNamespaceSeparator);
  }

  void GiveBack(XML_Parser parser) {
    if (XML_Parser old = slot_.exchange(parser)) XML_ParserFree(old);
  }

 private:
  std::atomic<XML_Parser> slot_{nullptr};
};

SpareParser g_spare_parser;

// The prefix of a name's part; see bytes::Prefix.
inline std::uint64_t NamePrefix(std::string_view s) {
  return bytes::Prefix(s.data(), s.size());
}

// Whether `a` equals `b`, given that their prefixes are equal.
inline bool SameAfterPrefix(std::string_view a, std::string_view b) {
  return bytes::SameAfterPrefix(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

// A name as Expat reports it, split into its namespace and local part.
// Each distinct name is kept once per document and shared by every element
// or attribute that carries it, so a tree of many like elements holds each
// name once.
struct Element::Name {
  std::string_view expat;  // namespace, separator, local name; or local alone
  std::string_view ns;     // the start of `expat`, or empty
  std::string_view local;  // the end of `expat`
  std::uint64_t ns_prefix;
  std::uint64_t ns_suffix;
  std::uint64_t local_prefix;
  // The namespace has at most fifteen bytes and the local name at most
  // seven: then the prefixes and the suffix settle every comparison.
  bool short_parts;

  bool Is(const QName& name) const {
    return local_prefix == name.local_prefix_ && ns_prefix == name.ns_prefix_ &&
           ns_suffix == name.ns_suffix_ &&
           (short_parts || IsAfterPrefixes(name));
  }
  // Compares the bytes after the prefixes.
  bool IsAfterPrefixes(const QName& name) const;
};

QName::QName(std::string_view ns, std::string_view local)
    : ns_(ns),
      local_(local),
      ns_prefix_(NamePrefix(ns)),
      ns_suffix_(bytes::Suffix(ns.data(), ns.size())),
      local_prefix_(NamePrefix(local)),
      by_prefix_(ns.empty() && local.size() <= 7) {}

bool Element::Name::IsAfterPrefixes(const QName& name) const {
  return SameAfterPrefix(local, name.local_) && SameAfterPrefix(ns, name.ns_);
}

std::string_view Element::ns() const { return name_->ns; }
std::string_view Element::local() const { return name_->local; }

bool Element::Is(const QName& name) const { return name_->Is(name); }

std::string_view Element::AttrByName(const QName& name) const {
  for (size_t i = 0; i < shape_->count; ++i) {
    if (shape_->names[i]->Is(name)) return ValueAt(i);
  }
  return {};
}

const Element* Element::FirstChild(const QName& name) const {
  for (const Element* e = first_child_; e != nullptr; e = e->next_sibling_) {
    if (e->Is(name)) return e;
  }
  return nullptr;
}

const Element* Element::NextSibling(const QName& name) const {
  for (const Element* e = next_sibling_; e != nullptr; e = e->next_sibling_) {
    if (e->Is(name)) return e;
  }
  return nullptr;
}

struct Document::Impl {
  // State that lives only while Expat runs; the tree itself is in `arena`.
  struct Builder {
    struct Frame {
      Element* element;
      Element* last_child;  // null until the element has a child
    };

    Impl* impl;
    XML_Parser parser;
    bool failed = false;
    int depth = 0;
    Frame open[kMaxElementDepth];
    const Element::Name* names[kSharedNames];
    int name_count = 0;
    int name_next = 0;  // the slot to reuse once all are taken

    // Stops Expat at once; Parse then returns null whatever Expat reports.
    void Fail() {
      if (failed) return;
      failed = true;
      XML_StopParser(parser, XML_FALSE);
    }

    // The shared Name for `name` as Expat reports it. `hint`, when not
    // null, is the likeliest match: the same place in the previous sibling.
    // Inline, since a stanza's like elements nearly always match it.
    const Element::Name* Intern(const char* name, const Element::Name* hint) {
      size_t size = std::strlen(name);
      if (hint != nullptr && Matches(name, size, *hint)) return hint;
      return InternSeen(name, size);
    }
    // Whether `name` as Expat reports it, of `size` bytes, is `seen`.
    static bool Matches(const char* name, size_t size,
                        const Element::Name& seen) {
      return seen.expat.size() == size &&
             bytes::Equal(seen.expat.data(), name, size);
    }
    static bool Matches(const char* name, const Element::Name& seen) {
      return Matches(name, std::strlen(name), seen);
    }
    // Intern when the hint does not match: the names seen lately, and a new
    // Name when none of them matches.
    const Element::Name* InternSeen(const char* name, size_t size);
    // The Shape of the `count` attributes in `atts`: `hint`'s when its names
    // are the same, else a new one whose names are interned.
    const Element::Shape* ShapeOf(const XML_Char** atts, size_t count,
                                  const Element::Shape* hint);
    void Start(const XML_Char* name, const XML_Char** atts);
    // Fills the slots of `shape`, whose count and keys are set, or leaves
    // its multiplier 0 when it has too few attributes or more than slots.
    static void FillSlots(Element::Shape& shape);
  };

  bool Build(std::string_view text);

  // Expat is C: an exception must never unwind through its frames. The
  // arena's std::bad_alloc is the only exception a handler can meet; it is
  // caught here, recorded as a failure, and the parser is stopped.
  static void XMLCALL OnStartElement(void* data, const XML_Char* name,
                                     const XML_Char** atts);
  static void XMLCALL OnEndElement(void* data, const XML_Char* name);
  // Restricted XML: each of these turns the whole text away.
  static void XMLCALL OnXmlDecl(void* data, const XML_Char* version,
                                const XML_Char* encoding, int standalone);
  static void XMLCALL OnStartDoctype(void* data, const XML_Char* name,
                                     const XML_Char* sysid,
                                     const XML_Char* pubid,
                                     int has_internal_subset);
  static void XMLCALL OnComment(void* data, const XML_Char* text);
  static void XMLCALL OnProcessingInstruction(void* data,
                                              const XML_Char* target,
                                              const XML_Char* text);

  Arena arena;
  const Element* root = nullptr;
};

const Element::Name* Document::Impl::Builder::InternSeen(const char* name,
                                                         size_t size) {
  for (int i = 0; i < name_count; ++i) {
    if (Matches(name, size, *names[i])) return names[i];
  }

  Arena& tree = impl->arena;
  std::string_view expat = tree.Copy(name, size);
  // At most one separator: neither a namespace URI nor a local name can
  // hold it.
  const void* separator =
      std::memchr(expat.data(), kNamespaceSeparator, expat.size());
  size_t ns_size =
      separator == nullptr
          ? size
          : static_cast<size_t>(static_cast<const char*>(separator) -
                                expat.data());
  auto* fresh =
      new (tree.Allocate(sizeof(Element::Name), alignof(Element::Name)))
          Element::Name();
  fresh->expat = expat;
  if (ns_size == size) {
    fresh->local = expat;
  } else {
    fresh->ns = expat.substr(0, ns_size);
    fresh->local = expat.substr(ns_size + 1);
  }
  fresh->short_parts = fresh->ns.size() <= 15 && fresh->local.size() <= 7;
  fresh->ns_prefix = NamePrefix(fresh->ns);
  fresh->ns_suffix = bytes::Suffix(fresh->ns.data(), fresh->ns.size());
  fresh->local_prefix = NamePrefix(fresh->local);
  if (name_count < kSharedNames) {
    names[name_count++] = fresh;
  } else {
    names[name_next] = fresh;
    name_next = (name_next + 1) % kSharedNames;
  }
  return fresh;
}

void Document::Impl::Builder::FillSlots(Element::Shape& shape) {
  shape.multiplier = 0;
  // A scan of a few keys costs no more than a slot, and filling costs more.
  if (shape.count < kMinSlotted || shape.count > sizeof shape.slots) return;
  for (std::uint64_t multiplier : kSlotMultipliers) {
    shape.multiplier = multiplier;
    std::memset(shape.slots, 0, sizeof shape.slots);
    bool collided = false;
    for (size_t i = 0; i < shape.count; ++i) {
      if (shape.keys[i] == kNoKey) continue;
      std::uint8_t& slot = shape.slots[shape.SlotOf(shape.keys[i])];
      if (slot != 0) {
        collided = true;  // the first stays; the scan finds the other
        continue;
      }
      slot = static_cast<std::uint8_t>(i + 1);
    }
    if (!collided) return;
  }
}

const Element::Shape* Document::Impl::Builder::ShapeOf(
    const XML_Char** atts, size_t count, const Element::Shape* hint) {
  if (hint != nullptr && hint->count == count) {
    size_t same = 0;
    while (same < count && Matches(atts[2 * same], *hint->names[same])) {
      ++same;
    }
    if (same == count) return hint;
  }
  Arena& tree = impl->arena;
  auto* keys = static_cast<std::uint64_t*>(
      tree.Allocate(count * sizeof(std::uint64_t), alignof(std::uint64_t)));
  auto* shape_names = static_cast<const Element::Name**>(tree.Allocate(
      count * sizeof(const Element::Name*), alignof(const Element::Name*)));
  for (size_t i = 0; i < count; ++i) {
    const Element::Name* name =
        Intern(atts[2 * i],
               hint != nullptr && i < hint->count ? hint->names[i] : nullptr);
    shape_names[i] = name;
    keys[i] = name->ns.empty() && name->local.size() <= 7 ? name->local_prefix
                                                          : kNoKey;
  }
  auto* shape =
      new (tree.Allocate(sizeof(Element::Shape), alignof(Element::Shape)))
          Element::Shape();
  shape->count = count;
  shape->keys = keys;
  shape->names = shape_names;
  FillSlots(*shape);
  return shape;
}

void Document::Impl::Builder::Start(const XML_Char* name,
                                    const XML_Char** atts) {
  if (depth == kMaxElementDepth) {
    Fail();
    return;
  }
  Arena& tree = impl->arena;
  // Expat counts the attributes written in the tag; any it defaulted would
  // follow them, though without a DTD there are none.
  size_t count =
      static_cast<size_t>(XML_GetSpecifiedAttributeCount(parser)) / 2;
  while (atts[2 * count] != nullptr) ++count;
  size_t sizes[kMeasuredValues];
  size_t value_bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = std::strlen(atts[2 * i + 1]);
    if (i < kMeasuredValues) sizes[i] = size;
    value_bytes += size;
  }
  // Expat's array holds 2 * count pointers and its own copy of every value,
  // so neither sum can overflow; a piece too large for the 32-bit offsets
  // of its values is an allocation failure.
  static_assert(sizeof(Element::Value) <= 2 * sizeof(XML_Char*),
                "values take no more room than Expat's array");
  static_assert(sizeof(Element) % alignof(Element::Value) == 0,
                "values follow the element aligned");
  const size_t head = sizeof(Element) + count * sizeof(Element::Value);
  constexpr size_t kMaxPiece = std::numeric_limits<std::uint32_t>::max();
  if (head > kMaxPiece || value_bytes > kMaxPiece - head) {
    throw std::bad_alloc();
  }
  // The element, its values, and their bytes in one piece, in that order.
  char* piece =
      static_cast<char*>(tree.Allocate(head + value_bytes, alignof(Element)));
  auto* element = new (piece) Element();

  // The previous sibling, whose names this element most likely repeats.
  const Element* before = depth == 0 ? nullptr : open[depth - 1].last_child;
  element->name_ = Intern(name, before == nullptr ? nullptr : before->name_);
  if (count > 0) {
    element->shape_ =
        ShapeOf(atts, count, before == nullptr ? nullptr : before->shape_);
    auto* values = reinterpret_cast<Element::Value*>(piece + sizeof(Element));
    size_t at = head;
    for (size_t i = 0; i < count; ++i) {
      const char* value = atts[2 * i + 1];
      const size_t size = i < kMeasuredValues ? sizes[i] : std::strlen(value);
      bytes::Copy(piece + at, value, size);
      new (&values[i]) Element::Value{static_cast<std::uint32_t>(at),
                                      static_cast<std::uint32_t>(size)};
      at += size;
    }
  }

  if (depth == 0) {
    impl->root = element;  // Expat allows one root only
  } else {
    Frame& parent = open[depth - 1];
    if (parent.last_child == nullptr) {
      parent.element->first_child_ = element;
    } else {
      parent.last_child->next_sibling_ = element;
    }
    parent.last_child = element;
  }
  open[depth++] = Frame{element, nullptr};
}

void XMLCALL Document::Impl::OnStartElement(void* data, const XML_Char* name,
                                            const XML_Char** atts) {
  auto* builder = static_cast<Builder*>(data);
  // A stopped parser may still report an event or two.
  if (builder->failed) return;
  try {
    builder->Start(name, atts);
  } catch (const std::bad_alloc&) {
    builder->Fail();
  }
}

void XMLCALL Document::Impl::OnEndElement(void* data, const XML_Char*) {
  auto* builder = static_cast<Builder*>(data);
  if (builder->failed) return;
  --builder->depth;
}

void XMLCALL Document::Impl::OnXmlDecl(void* data, const XML_Char* version,
                                       const XML_Char* encoding, int) {
  // A null version marks a text declaration, which only external entities
  // carry; it cannot reach here, but it is not version 1.0 either.
  bool ok = version != nullptr && std::strcmp(version, "1.0") == 0 &&
            (encoding == nullptr ||
             pzwire::EqualsIgnoringAsciiCase(encoding, "UTF-8"));
  if (!ok) static_cast<Builder*>(data)->Fail();
}

void XMLCALL Document::Impl::OnStartDoctype(void* data, const XML_Char*,
                                            const XML_Char*, const XML_Char*,
                                            int) {
  static_cast<Builder*>(data)->Fail();
}

void XMLCALL Document::Impl::OnComment(void* data, const XML_Char*) {
  static_cast<Builder*>(data)->Fail();
}

void XMLCALL Document::Impl::OnProcessingInstruction(void* data,
                                                     const XML_Char*,
                                                     const XML_Char*) {
  static_cast<Builder*>(data)->Fail();
}

bool Document::Impl::Build(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  if (LooksLikeUtf16(text)) return false;
  // UTF-8 is forced: the encoding an XML declaration names is then not
  // acted on, and OnXmlDecl turns away any name but UTF-8.
  XML_Parser parser = g_spare_parser.Take();
  if (parser == nullptr) return false;
  // Frees the parser on every exit, unless it is given back for reuse.
  struct ParserRelease {
    XML_Parser parser;
    ~ParserRelease() {
      if (parser != nullptr) XML_ParserFree(parser);
    }
  } release{parser};

  Builder builder;
  builder.impl = this;
  builder.parser = parser;
  XML_SetUserData(parser, &builder);
  // No character data handler: text is not kept, and none is cheaper.
  XML_SetElementHandler(parser, OnStartElement, OnEndElement);
  XML_SetXmlDeclHandler(parser, OnXmlDecl);
  XML_SetStartDoctypeDeclHandler(parser, OnStartDoctype);
  XML_SetCommentHandler(parser, OnComment);
  XML_SetProcessingInstructionHandler(parser, OnProcessingInstruction);
  // Expat does no I/O of its own; an external entity or DTD could be read
  // only by an external entity handler, and none is installed. Expat's
  // protection against entity amplification stays at its defaults.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  const char* data = text.empty() ? "" : text.data();
  XML_Status status =
      XML_Parse(parser, data, static_cast<int>(text.size()), XML_TRUE);
  bool ok = status == XML_STATUS_OK && !builder.failed && root != nullptr;
  if (ok && text.size() <= kRecycleBytes) {
    g_spare_parser.GiveBack(parser);
    release.parser = nullptr;
  }
  return ok;
}

Document::Document() : impl_(new Impl) {}

Document::~Document() = default;

std::unique_ptr<Document> Document::Parse(std::string_view text) {
  try {
    std::unique_ptr<Document> document(new Document());
    if (!document->impl_->Build(text)) return nullptr;
    return document;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const Element* Document::root() const { return impl_->root; }

}  // namespace pzxml
