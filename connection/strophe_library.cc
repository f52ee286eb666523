/*
 * Copies libstrophe's stanza trees into Stanza values and guards the library's process-wide state.
 * Conversion walks the tree recursively, carrying the parent's namespace and the current depth;
 * one level too many abandons the whole copy. A caller then turns to the too-deep reply, which
 * reads the original stanza's top-level attributes and so works at any nesting. Connections and
 * parsers are created under one shared mutex, and initialization runs through a once flag.
 */
#include "connection/strophe_library.h"

#include <mutex>
#include <string>
#include <vector>

#include "wire/xml_text.h"

namespace pzconnection {

namespace {

// Allocated once and never deleted, so the flag stays usable even while static objects are being
// destroyed at exit.
std::once_flag& InitOnce() {
  static std::once_flag* const once = new std::once_flag();
  return *once;
}

std::mutex& CreationMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// Overwrites `to` and fills it depth-first. On false, `to` may hold a partial copy, which the
// caller must discard.
bool CopyInto(xmpp_stanza_t* from, const char* parent_ns, size_t depth,
              pzwire::Stanza* to) {
  if (depth > pzwire::kMaxStanzaDepth) return false;
  const char* name = xmpp_stanza_get_name(from);
  *to = pzwire::Stanza(name != nullptr ? name : "");
  const char* ns = xmpp_stanza_get_ns(from);
  if (ns != nullptr &&
      (parent_ns == nullptr || std::string_view(ns) != parent_ns)) {
    to->SetAttribute("xmlns", ns);
  } else if (ns == nullptr && parent_ns != nullptr) {
    // In no namespace below a namespaced parent: say so, or the text
    // would put it in the parent's.
    to->SetAttribute("xmlns", "");
  }
  int count = xmpp_stanza_get_attribute_count(from);
  if (count > 0) {
    // Names and values alternate: two attributes need four slots, and the loop below visits i = 0
    // and i = 2.
    std::vector<const char*> pairs(static_cast<size_t>(count) * 2);
    int filled = xmpp_stanza_get_attributes(from, pairs.data(),
                                            static_cast<int>(pairs.size()));
    // libstrophe keeps attributes unique by name, and "xmlns" apart.
    for (int i = 0; i + 1 < filled; i += 2) {
      // The namespace was settled above; copying it here could duplicate it or restore one left
      // out as inherited.
      if (std::string_view(pairs[i]) == "xmlns") continue;
      to->AppendNewAttribute(pairs[i], pairs[i + 1]);
    }
  }
  for (xmpp_stanza_t* child = xmpp_stanza_get_children(from); child != nullptr;
       child = xmpp_stanza_get_next(child)) {
    if (xmpp_stanza_is_text(child)) {
      const char* text = xmpp_stanza_get_text_ptr(child);
      if (text != nullptr) to->AddText(text);
    } else if (xmpp_stanza_is_tag(child)) {
      pzwire::Stanza element;
      if (!CopyInto(child, ns, depth + 1, &element)) return false;
      to->AddChild(std::move(element));
    }
  }
  return true;
}

}  // namespace

void EnsureStropheInitialized() {
  std::call_once(InitOnce(), [] { xmpp_initialize(); });
}

xmpp_conn_t* NewStropheConnection(xmpp_ctx_t* ctx) {
  std::lock_guard<std::mutex> lock(CreationMutex());
  return xmpp_conn_new(ctx);
}

parser_t* NewStropheParser(xmpp_ctx_t* ctx, parser_stanza_callback on_stanza,
                           void* userdata) {
  std::lock_guard<std::mutex> lock(CreationMutex());
  return parser_new(ctx, nullptr, nullptr, on_stanza, userdata);
}

std::optional<pzwire::Stanza> TooDeepReplyFor(xmpp_stanza_t* stanza) {
  if (stanza == nullptr || !xmpp_stanza_is_tag(stanza)) return std::nullopt;
  const char* name = xmpp_stanza_get_name(stanza);
  const char* type = xmpp_stanza_get_type(stanza);
  const char* id = xmpp_stanza_get_id(stanza);
  if (name == nullptr || std::string_view(name) != "iq" || type == nullptr ||
      (std::string_view(type) != "get" && std::string_view(type) != "set") ||
      id == nullptr || *id == '\0') {
    return std::nullopt;
  }
  // Only the envelope is rebuilt, without children, so the reply never descends into the deep
  // payload.
  pzwire::Stanza request("iq");
  request.SetAttribute("type", type).SetAttribute("id", id);
  if (const char* from = xmpp_stanza_get_from(stanza)) {
    request.SetAttribute("from", from);
  }
  if (const char* to = xmpp_stanza_get_to(stanza)) {
    request.SetAttribute("to", to);
  }
  return pzwire::ErrorReplyFor(request, "modify", "policy-violation");
}

std::optional<pzwire::Stanza> FromStrophe(xmpp_stanza_t* stanza) {
  pzwire::Stanza copy;
  // The top element counts as depth 1, so a tree of exactly kMaxStanzaDepth levels still passes.
  if (stanza == nullptr || !xmpp_stanza_is_tag(stanza) ||
      !CopyInto(stanza, nullptr, 1, &copy)) {
    return std::nullopt;
  }
  return copy;
}

}  // namespace pzconnection
