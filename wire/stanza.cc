/*
 * Implements the Stanza value, its parsing from text and the building of replies. ParseStanza runs
 * Expat over the whole input at once, and the callbacks share one ParseState: a start tag pushes
 * an element, text gathers beside it, and an end tag pops it into its parent or makes it the root.
 * A callback that meets something unacceptable sets a flag and stops the parser, and ParseStanza
 * then returns nothing.
 */
#include "wire/stanza.h"

#include <expat.h>

#include <memory>

#include "wire/xml_text.h"

namespace pzwire {

namespace {

// Never destroyed, so the references that Attr returns for absent attributes stay valid even while
// other statics are torn down at exit.
const std::string& EmptyString() {
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace

Stanza::Stanza(std::string name, std::string_view xmlns)
    : name_(std::move(name)) {
  if (!xmlns.empty()) attributes_.emplace_back("xmlns", std::string(xmlns));
}

Stanza Stanza::Text(std::string text) {
  Stanza node;
  node.is_text_ = true;
  node.text_ = std::move(text);
  return node;
}

const std::string* Stanza::FindAttribute(std::string_view name) const {
  for (const Attribute& attribute : attributes_) {
    if (attribute.first == name) return &attribute.second;
  }
  return nullptr;
}

const std::string& Stanza::Attr(std::string_view name) const {
  const std::string* value = FindAttribute(name);
  return value != nullptr ? *value : EmptyString();
}

Stanza& Stanza::SetAttribute(std::string_view name, std::string value) {
  if (is_text_) return *this;
  for (Attribute& attribute : attributes_) {
    if (attribute.first == name) {
      attribute.second = std::move(value);
      return *this;
    }
  }
  attributes_.emplace_back(std::string(name), std::move(value));
  return *this;
}

Stanza& Stanza::AppendNewAttribute(std::string name, std::string value) {
  // Does no lookup. If a caller broke the uniqueness rule, FindAttribute would see just the first
  // of the two, and RemoveAttribute would uncover the second.
  if (!is_text_) attributes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

bool Stanza::RemoveAttribute(std::string_view name) {
  for (auto it = attributes_.begin(); it != attributes_.end(); ++it) {
    if (it->first == name) {
      attributes_.erase(it);
      return true;
    }
  }
  return false;
}

Stanza& Stanza::AddChild(Stanza child) {
  children_.push_back(std::move(child));
  return children_.back();
}

void Stanza::AddText(std::string text) {
  children_.push_back(Text(std::move(text)));
}

const Stanza* Stanza::FirstChild(std::string_view name,
                                 std::string_view xmlns) const {
  for (const Stanza& child : children_) {
    // Text nodes have an empty name, so without the is_text_ test a search for "" could return
    // one.
    if (child.is_text_ || child.name_ != name) continue;
    if (!xmlns.empty() && child.xmlns() != xmlns) continue;
    return &child;
  }
  return nullptr;
}

const Stanza* Stanza::FirstElement() const {
  for (const Stanza& child : children_) {
    if (!child.is_text_) return &child;
  }
  return nullptr;
}

std::string Stanza::ChildText() const {
  std::string text;
  for (const Stanza& child : children_) {
    if (child.is_text_) text += child.text_;
  }
  return text;
}

// Attributes compare as an ordered list, so two elements with the same attributes set in a
// different order are unequal. Children compare recursively.
bool operator==(const Stanza& a, const Stanza& b) {
  return a.is_text_ == b.is_text_ && a.name_ == b.name_ && a.text_ == b.text_ &&
         a.attributes_ == b.attributes_ && a.children_ == b.children_;
}

std::string ToText(const Stanza& stanza) {
  std::string out;
  AppendXml(stanza, &out);
  return out;
}

namespace {

// Builds Stanza values from Expat's callbacks, with an explicit stack so
// that no recursion depends on the input.
struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<Stanza> open;  // the elements not yet closed, outermost first
  // Runs parallel to `open`: OnStart pushes to both and OnEnd pops both, so back() of each belongs
  // to the same element.
  std::vector<std::string> text;  // each open element's text not yet added
  std::optional<Stanza> root;
  // Kept apart from Expat's status so that a refusal by a callback is decisive in itself.
  bool refused = false;

  void Refuse() {
    refused = true;
    // XML_FALSE makes the stop final rather than a pause that could be resumed.
    XML_StopParser(parser, XML_FALSE);
  }

  // Adds the text gathered so far to the innermost open element.
  void FlushText() {
    if (text.empty() || text.back().empty()) return;
    open.back().AddText(std::move(text.back()));
    // A moved-from string has unspecified contents, so it is cleared before more text is appended.
    text.back().clear();
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  ParseState* state = static_cast<ParseState*>(data);
  // Counts the elements already open, so exactly kMaxStanzaDepth nested elements are accepted and
  // the next one is refused.
  if (state->root.has_value() || state->open.size() >= kMaxStanzaDepth) {
    state->Refuse();
    return;
  }
  // Text before a child must be added before it to keep document order: "<m>a<b/>c</m>" becomes
  // text "a", element b, text "c".
  state->FlushText();
  Stanza element{std::string(name)};
  // Expat passes names and values alternately and ends the array with a null name.
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    // Expat refuses an element that repeats an attribute.
    element.AppendNewAttribute(attributes[i], attributes[i + 1]);
  }
  state->open.push_back(std::move(element));
  state->text.emplace_back();
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  ParseState* state = static_cast<ParseState*>(data);
  // Expat may still report the end of an empty element after a stop in its start callback, so an
  // end can arrive without a matching push. The tree is then wrong, but `refused` keeps it from
  // being returned.
  if (state->open.empty()) return;
  state->FlushText();
  Stanza done = std::move(state->open.back());
  state->open.pop_back();
  state->text.pop_back();
  if (state->open.empty()) {
    state->root = std::move(done);
  } else {
    // A child joins its parent only once complete, so no pointer into a growing children vector is
    // held.
    state->open.back().AddChild(std::move(done));
  }
}

void OnText(void* data, const XML_Char* text, int length) {
  ParseState* state = static_cast<ParseState*>(data);
  // Expat splits text at line breaks and references; gather it into one
  // node.
  if (!state->text.empty()) state->text.back().append(text, length);
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
               int) {
  static_cast<ParseState*>(data)->Refuse();
}

void OnInstruction(void* data, const XML_Char*, const XML_Char*) {
  static_cast<ParseState*>(data)->Refuse();
}

void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                  const XML_Char*, const XML_Char*, const XML_Char*,
                  const XML_Char*) {
  static_cast<ParseState*>(data)->Refuse();
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::optional<Stanza> ParseStanza(std::string_view text) {
  // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreate("UTF-8"));
  if (!parser) return std::nullopt;
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(parser.get(), &OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), &OnDoctype);
  XML_SetProcessingInstructionHandler(parser.get(), &OnInstruction);
  XML_SetEntityDeclHandler(parser.get(), &OnEntityDecl);
  // XML_TRUE marks this as the last input, which makes an unclosed element such as "<a>" an error.
  XML_Status status = XML_Parse(parser.get(), text.data(),
                                static_cast<int>(text.size()), XML_TRUE);
  if (status != XML_STATUS_OK || state.refused || !state.root.has_value()) {
    return std::nullopt;
  }
  return std::move(state.root);
}

Stanza IqResultFor(const Stanza& request) {
  Stanza reply("iq");
  reply.SetAttribute("type", "result");
  if (!request.from().empty()) reply.SetAttribute("to", request.from());
  if (!request.to().empty()) reply.SetAttribute("from", request.to());
  // Set even when the request has no id, giving id="", whereas ErrorReplyFor leaves the attribute
  // out.
  reply.SetAttribute("id", request.id());
  return reply;
}

Stanza ErrorReplyFor(const Stanza& request, std::string_view error_type,
                     std::string_view condition) {
  Stanza reply(request.name().empty() ? std::string("iq") : request.name());
  reply.SetAttribute("type", "error");
  if (!request.from().empty()) reply.SetAttribute("to", request.from());
  if (!request.to().empty()) reply.SetAttribute("from", request.to());
  if (!request.id().empty()) reply.SetAttribute("id", request.id());
  // The reference stays valid because the reply gets no further child after this one.
  Stanza& error = reply.AddChild(Stanza("error"));
  error.SetAttribute("type", std::string(error_type));
  error.AddChild(Stanza(std::string(condition)))
      .SetAttribute("xmlns", kStanzasNs);
  return reply;
}

}  // namespace pzwire
