// An owned XML element value for the stanzas that cross the network.
//
// A Stanza is an element (a name, attributes in the order they were set,
// and children) or a text node. It is a plain value: copyable, movable,
// independent of any XMPP library object, and safe to hand between threads
// like any std::string. The namespace of an element is its attribute
// "xmlns"; nothing here resolves prefixes.
//
//   pzwire::Stanza iq("iq");
//   iq.SetAttribute("type", "get").SetAttribute("to", "queue.example.com");
//   iq.AddChild(pzwire::Stanza("pz", pzwire::kQueueNs))
//       .SetAttribute("act", "request");
//
// Inbound stanzas come from the XMPP library's parser. Their top-level
// element carries the stream's namespace in "xmlns" ("jabber:client" on a
// client stream, "jabber:component:accept" on a component stream), and
// their attribute order is the library's, not the sender's.
//
// Thread safety: none beyond that of a value; a Stanza shared between
// threads must not be modified.
#ifndef PZQUEUE_WIRE_STANZA_H_
#define PZQUEUE_WIRE_STANZA_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/namespaces.h"

namespace pzwire {

class Stanza {
 public:
  using Attribute = std::pair<std::string, std::string>;

  // An element with an empty name; give it one before sending it.
  Stanza() = default;
  explicit Stanza(std::string name) : name_(std::move(name)) {}
  // An element in namespace `xmlns`: its first attribute "xmlns" holds it.
  // An empty `xmlns` sets no attribute.
  Stanza(std::string name, std::string_view xmlns);
  // A text node.
  static Stanza Text(std::string text);

  bool is_text() const { return is_text_; }
  // The element's name; empty for a text node.
  const std::string& name() const { return name_; }
  // A text node's text; empty for an element.
  const std::string& text() const { return text_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  const std::vector<Stanza>& children() const { return children_; }
  std::vector<Stanza>& mutable_children() { return children_; }

  // The value of attribute `name`, or null when there is none.
  const std::string* FindAttribute(std::string_view name) const;
  // The value of attribute `name`, or the empty string when there is none.
  const std::string& Attr(std::string_view name) const;
  // Sets attribute `name`, in place when it exists, else at the end.
  // Returns *this. Ignored on a text node.
  Stanza& SetAttribute(std::string_view name, std::string value);
  // Appends attribute `name`, which the element must not have yet (as a
  // parser's attributes, unique by name): unlike SetAttribute, in constant
  // time. Returns *this. Ignored on a text node.
  Stanza& AppendNewAttribute(std::string name, std::string value);
  // Returns true when the attribute existed.
  bool RemoveAttribute(std::string_view name);

  // Appends `child` and returns a reference to it, valid until the next
  // change to this element's children.
  Stanza& AddChild(Stanza child);
  // Appends a text node.
  void AddText(std::string text);

  // The first child element named `name`, also with attribute xmlns equal
  // to `xmlns` when that is not empty; null when there is none.
  const Stanza* FirstChild(std::string_view name,
                           std::string_view xmlns = {}) const;
  // The first child element whatever its name, or null.
  const Stanza* FirstElement() const;
  // The concatenated text of the direct text children.
  std::string ChildText() const;

  // The routing attributes, empty when absent.
  const std::string& id() const { return Attr("id"); }
  const std::string& type() const { return Attr("type"); }
  const std::string& from() const { return Attr("from"); }
  const std::string& to() const { return Attr("to"); }
  const std::string& xmlns() const { return Attr("xmlns"); }

  friend bool operator==(const Stanza& a, const Stanza& b);
  friend bool operator!=(const Stanza& a, const Stanza& b) { return !(a == b); }

 private:
  bool is_text_ = false;
  std::string name_;
  std::string text_;
  std::vector<Attribute> attributes_;
  std::vector<Stanza> children_;
};

// The XML text of `stanza`: every attribute it has, in its order, the
// top-level "xmlns" included, and nothing added. Text and attribute values
// are escaped so that a parser reads back exactly the same characters.
// (The XMPP library's own rendering drops xmlns="jabber:client" from a
// top-level stanza; this one keeps what the value says.)
std::string ToText(const Stanza& stanza);

// Parses one complete element from `text`. Returns nothing when the text is
// not one well-formed element, or when it holds a document type
// declaration, a processing instruction or an entity declaration. Comments
// are dropped. Prefixes are kept as written in names.
std::optional<Stanza> ParseStanza(std::string_view text);

// The reply of type "result" to the IQ `request`: to its sender, from its
// addressee, with its id, and no payload.
Stanza IqResultFor(const Stanza& request);

// The reply of type "error" to `request` (any stanza kind): to its sender,
// from its addressee, with its id, carrying
// <error type="ERROR_TYPE"><CONDITION xmlns="urn:...:xmpp-stanzas"/></error>.
// `error_type` is "cancel", "modify", "auth", "wait" or "continue".
Stanza ErrorReplyFor(const Stanza& request, std::string_view error_type,
                     std::string_view condition);

}  // namespace pzwire

#endif  // PZQUEUE_WIRE_STANZA_H_
