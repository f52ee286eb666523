// A small XML element layer on Expat, for one stanza at a time.
//
// Document::Parse reads one complete text in a single final call into an
// immutable element tree whose names have their namespaces resolved. The
// tree lives in the Document and goes with it; elements and the views they
// hand out are valid as long as the Document is.
//
// The layer accepts only the restricted XML that XMPP allows: a text that
// carries a document type declaration, a comment or a processing
// instruction, or an XML declaration other than version 1.0 in UTF-8, is
// turned away exactly as a text that is not well-formed. No external entity
// or DTD is ever loaded. Building, walking and destroying a tree use no
// recursion, so a hostile nesting depth cannot overflow the stack; a text
// nested deeper than kMaxElementDepth is turned away all the same, and so is
// one longer than INT_MAX bytes, which Expat cannot take in one call.
//
// Character data is not kept: no facility here reads text.
//
// Thread safety: a Document is immutable once built and may be read from
// any number of threads. Parse may run on many threads at once.
#ifndef PZQUEUE_XML_ELEMENT_H_
#define PZQUEUE_XML_ELEMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pzxml {

// The deepest nesting of elements Parse accepts; the root is at depth 1.
// Stanzas nest a handful of levels, so this only ever stops hostile text.
inline constexpr int kMaxElementDepth = 256;

// A qualified name: (namespace, local name). Two names are equal when both
// parts are equal byte for byte; prefixes play no part. An attribute
// written without a prefix has the empty namespace.
class QName {
 public:
  QName(std::string_view ns, std::string_view local);

  const std::string& ns() const { return ns_; }
  const std::string& local() const { return local_; }

  friend bool operator==(const QName& a, const QName& b) {
    return a.local_ == b.local_ && a.ns_ == b.ns_;
  }
  friend bool operator!=(const QName& a, const QName& b) { return !(a == b); }

 private:
  friend class Element;

  std::string ns_;
  std::string local_;
  // The size and first bytes of each part, and the last bytes of the
  // namespace, so that a lookup settles most names with a comparison or
  // three (see Prefix and Suffix in xml/bytes.h).
  std::uint64_t ns_prefix_;
  std::uint64_t ns_suffix_;
  std::uint64_t local_prefix_;
  // Whether the namespace is empty and the local name has at most seven
  // bytes: then local_prefix_ alone settles whether a name is this one.
  bool by_prefix_;
};

class Document;

// One element of a parsed tree. Owned by its Document.
class Element {
 public:
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  std::string_view ns() const;
  std::string_view local() const;
  bool Is(const QName& name) const;

  // The value of the attribute `name`, with character and entity references
  // replaced, or the empty string when the element has no such attribute.
  std::string_view Attr(const QName& name) const;

  // The first child element named `name`, or null.
  const Element* FirstChild(const QName& name) const;
  // The next following sibling element named `name`, or null.
  const Element* NextSibling(const QName& name) const;

 private:
  friend class Document;
  struct Name;  // (ns, local), shared by all that carry it; in element.cc

  // The names of an element's attributes, in the order Expat reports them.
  // Like siblings, the items of a push for one, share one Shape, whose keys
  // the siblings keep warm.
  struct Shape {
    size_t count;
    // Per attribute: its local prefix when that alone settles the name (an
    // empty namespace and a local name of at most seven bytes, as with
    // QName::by_prefix_), else a key that no such prefix equals.
    const std::uint64_t* keys;  // count entries
    const Name* const* names;   // count entries
    // A small hash of the keys, when `multiplier` is not 0: slots[SlotOf(
    // key)] is one more than the index of an attribute with that key, or 0
    // when no key falls there. Keys that collide are found by the scan.
    std::uint64_t multiplier;
    std::uint8_t slots[32];

    size_t SlotOf(std::uint64_t key) const {
      return static_cast<size_t>((key * multiplier) >> 59);
    }
  };

  // An attribute's value, with references replaced: the i-th Value behind
  // an element is that of the attribute named shape_->names[i]. Its bytes
  // lie `offset` bytes from the start of the element, in its piece.
  struct Value {
    std::uint32_t offset;
    std::uint32_t size;
  };

  Element() = default;
  // The value of attribute `i` of shape_.
  std::string_view ValueAt(size_t i) const;
  // Attr for a name that its prefixes do not settle.
  std::string_view AttrByName(const QName& name) const;

  // Every pointer refers into the owning Document's arena. Elements and
  // all they refer to are trivially destructible: the arena frees them
  // wholesale. An element's values, and their bytes, follow it in the
  // same piece of the arena.
  const Name* name_ = nullptr;
  const Shape* shape_ = nullptr;  // null when there are no attributes
  const Element* first_child_ = nullptr;
  const Element* next_sibling_ = nullptr;
};

// Inline: handling a stanza reads a few short attributes of each of many
// elements, and a call would cost about as much as the lookup.
inline std::string_view Element::ValueAt(size_t i) const {
  const Value& value = reinterpret_cast<const Value*>(this + 1)[i];
  return std::string_view(reinterpret_cast<const char*>(this) + value.offset,
                          value.size);
}

inline std::string_view Element::Attr(const QName& name) const {
  const Shape* shape = shape_;
  if (shape == nullptr) return {};
  if (!name.by_prefix_) return AttrByName(name);
  // The short unprefixed names of a stanza: a slot and one comparison, or
  // one comparison per attribute.
  const std::uint64_t key = name.local_prefix_;
  if (shape->multiplier != 0) {
    const size_t slot = shape->slots[shape->SlotOf(key)];
    if (slot == 0) return {};
    if (shape->keys[slot - 1] == key) return ValueAt(slot - 1);
  }
  for (size_t i = 0; i < shape->count; ++i) {
    if (shape->keys[i] == key) return ValueAt(i);
  }
  return {};
}

class Document {
 public:
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `text` as one complete document. Returns null when it is not a
  // well-formed document of restricted XML (see above), or when the parser
  // fails anywhere in it, an allocation failure included. Never throws.
  static std::unique_ptr<Document> Parse(std::string_view text);

  // The root element; never null for a parsed document.
  const Element* root() const;

 private:
  Document();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pzxml

#endif  // PZQUEUE_XML_ELEMENT_H_
