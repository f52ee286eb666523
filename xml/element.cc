#include "xml/element.h"

#include <expat.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "xml/arena.h"

namespace pzxml {

namespace {

// Expat joins a namespace URI and a local name with this byte. XML text
// cannot hold it, not even as a character reference, and Expat turns away
// a namespace URI that holds the separator, so it splits names unambiguously.
constexpr XML_Char kNamespaceSeparator = '\x01';

// How many distinct namespace URIs a parse keeps for sharing. A stanza uses
// a few, so a short list shares nearly every element's namespace.
constexpr int kSharedNamespaces = 8;

bool EqualsIgnoringAsciiCase(const char* text, std::string_view expected) {
  for (char want : expected) {
    char got = *text++;
    if (got >= 'a' && got <= 'z') got = static_cast<char>(got - 'a' + 'A');
    if (got != want) return false;  // includes the terminating NUL
  }
  return *text == '\0';
}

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

// Byte-for-byte equality for the short names and values of a stanza: the
// size and the first byte settle nearly every mismatch without a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct Element::Attribute {
  std::string_view ns;
  std::string_view local;
  std::string_view value;
};

std::string_view Element::ns() const { return ns_; }
std::string_view Element::local() const { return local_; }

bool Element::Is(const QName& name) const {
  return SameBytes(local_, name.local()) && SameBytes(ns_, name.ns());
}

std::string_view Element::Attr(const QName& name) const {
  for (size_t i = 0; i < attr_count_; ++i) {
    const Attribute& a = attrs_[i];
    if (SameBytes(a.local, name.local()) && SameBytes(a.ns, name.ns())) {
      return a.value;
    }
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
    std::string_view namespaces[kSharedNamespaces];
    int namespace_count = 0;
    int namespace_next = 0;  // the slot to reuse once all are taken

    // Stops Expat at once; Parse then returns null whatever Expat reports.
    void Fail() {
      if (failed) return;
      failed = true;
      XML_StopParser(parser, XML_FALSE);
    }

    std::string_view Namespace(const char* uri, size_t size);
    void SplitName(const char* name, std::string_view* ns,
                   std::string_view* local);
    void Start(const XML_Char* name, const XML_Char** atts);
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

std::string_view Document::Impl::Builder::Namespace(const char* uri,
                                                    size_t size) {
  for (int i = 0; i < namespace_count; ++i) {
    const std::string_view& seen = namespaces[i];
    if (seen.size() == size && std::memcmp(seen.data(), uri, size) == 0) {
      return seen;
    }
  }
  std::string_view copy = impl->arena.Copy(uri, size);
  if (namespace_count < kSharedNamespaces) {
    namespaces[namespace_count++] = copy;
  } else {
    namespaces[namespace_next] = copy;
    namespace_next = (namespace_next + 1) % kSharedNamespaces;
  }
  return copy;
}

void Document::Impl::Builder::SplitName(const char* name, std::string_view* ns,
                                        std::string_view* local) {
  const std::string_view full(name);
  const size_t separator = full.find(kNamespaceSeparator);
  if (separator == std::string_view::npos) {
    *ns = {};
    *local = impl->arena.Copy(full.data(), full.size());
    return;
  }
  *ns = Namespace(full.data(), separator);
  *local = impl->arena.Copy(full.data() + separator + 1,
                            full.size() - separator - 1);
}

void Document::Impl::Builder::Start(const XML_Char* name,
                                    const XML_Char** atts) {
  if (depth == kMaxElementDepth) {
    Fail();
    return;
  }
  Arena& tree = impl->arena;
  Element* element =
      new (tree.Allocate(sizeof(Element), alignof(Element))) Element();
  SplitName(name, &element->ns_, &element->local_);

  size_t count = 0;
  while (atts[2 * count] != nullptr) ++count;
  if (count > 0) {
    auto* attrs = static_cast<Element::Attribute*>(tree.Allocate(
        count * sizeof(Element::Attribute), alignof(Element::Attribute)));
    for (size_t i = 0; i < count; ++i) {
      auto* a = new (&attrs[i]) Element::Attribute();
      SplitName(atts[2 * i], &a->ns, &a->local);
      a->value = tree.Copy(atts[2 * i + 1], std::strlen(atts[2 * i + 1]));
    }
    element->attrs_ = attrs;
    element->attr_count_ = count;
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
            (encoding == nullptr || EqualsIgnoringAsciiCase(encoding, "UTF-8"));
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

  const char* bytes = text.empty() ? "" : text.data();
  XML_Status status =
      XML_Parse(parser, bytes, static_cast<int>(text.size()), XML_TRUE);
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
