/*
 * Turns stream bytes into stanzas with a libstrophe context and parser of its own. Feed drives the
 * parser, whose callback converts each stanza and hands it on before Feed returns. The first
 * failure is remembered and ends all later feeds.
 */
#include "connection/stream_parser.h"

#include <strophe.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "connection/strophe_library.h"

namespace pzconnection {

// The parser holds a raw pointer to this as its userdata, so it must outlive the parser.
struct StreamParser::State {
  std::function<void(const pzwire::Stanza&)> on_stanza;
  xmpp_ctx_t* ctx = nullptr;
  parser_t* parser = nullptr;
  bool failed = false;

  static void OnStropheStanza(xmpp_stanza_t* raw, void* userdata) {
    auto* state = static_cast<State*>(userdata);
    std::optional<pzwire::Stanza> stanza = FromStrophe(raw);
    if (!stanza.has_value()) stanza = TooDeepReplyFor(raw);
    if (stanza.has_value() && state->on_stanza) state->on_stanza(*stanza);
  }
};

StreamParser::StreamParser(std::function<void(const pzwire::Stanza&)> on_stanza)
    : state_(std::make_unique<State>()) {
  state_->on_stanza = std::move(on_stanza);
  // No allocator and no logger of ours: libstrophe's defaults.
  state_->ctx = xmpp_ctx_new(nullptr, nullptr);
  if (state_->ctx != nullptr) {
    state_->parser =
        NewStropheParser(state_->ctx, &State::OnStropheStanza, state_.get());
  }
  // Also covers a null context, which leaves the parser null.
  state_->failed = state_->parser == nullptr;
}

StreamParser::~StreamParser() {
  // The parser was made from the context, so it goes first.
  if (state_->parser != nullptr) parser_free(state_->parser);
  if (state_->ctx != nullptr) xmpp_ctx_free(state_->ctx);
}

bool StreamParser::Feed(std::string_view bytes) {
  if (state_->failed) return false;
  // Keeps the length within parser_feed's int: 3 GiB goes in as three pieces of 1073741823 bytes
  // and one of 3.
  constexpr size_t kMaxPiece = INT_MAX / 2;
  while (!bytes.empty()) {
    size_t piece = std::min(bytes.size(), kMaxPiece);
    // parser_feed only reads the chunk: it hands it to XML_Parse, whose
    // parameter is const.
    if (!parser_feed(state_->parser, const_cast<char*>(bytes.data()),
                     static_cast<int>(piece))) {
      state_->failed = true;
      return false;
    }
    bytes.remove_prefix(piece);
  }
  // Once per Feed, after the last piece, so that no complete stanza waits for later bytes.
  if (!parser_flush(state_->parser)) {
    state_->failed = true;
    return false;
  }
  return true;
}

}  // namespace pzconnection
