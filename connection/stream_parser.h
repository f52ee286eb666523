// The parser of the live stream, without the stream: bytes in, stanzas out.
// For fuzzing and benchmarks of what a peer's bytes cost the loop thread.
//
//   pzconnection::StreamParser parser([](const pzconnection::Stanza& s) {
//     ...
//   });
//   parser.Feed("<stream:stream xmlns='jabber:client' "
//               "xmlns:stream='http://etherx.jabber.org/streams'>");
//   parser.Feed("<message to='a@b'/>");  // delivered before Feed returns
#ifndef PZQUEUE_CONNECTION_STREAM_PARSER_H_
#define PZQUEUE_CONNECTION_STREAM_PARSER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "wire/stanza.h"

namespace pzconnection {

// Parses one XMPP stream's bytes with the parser the live stream uses
// (libstrophe's, over Expat, as patched in third_party/libstrophe/).
//
// Each call of Feed counts as one read that leaves the input drained, as
// the live loop treats its reads: every stanza whose last byte is in the
// bytes fed so far has been delivered when Feed returns, whatever its size.
// (So feeding a large tag in many small pieces costs one reparse of the
// partial tag per Feed, as many small drained reads do on the live stream.)
//
// Thread safety: one thread at a time per parser; parsers are independent.
class StreamParser {
 public:
  // on_stanza gets each complete top-level stanza, converted as FromStrophe
  // does for the live stream (the top-level element carries the stream's
  // namespace in "xmlns"). A stanza nested deeper than kMaxStanzaDepth
  // arrives instead as the error reply the connection would send for it
  // (an IQ get or set with an id: type "error", policy-violation, from and
  // to swapped, no "xmlns"), or not at all when the connection would drop
  // it. on_stanza runs inside Feed, must not throw and must not call Feed.
  explicit StreamParser(std::function<void(const pzwire::Stanza&)> on_stanza);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Feeds bytes; false once the stream is not well-formed (then further
  // feeds return false and deliver nothing). Also false when the parser
  // could not be allocated.
  bool Feed(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_STREAM_PARSER_H_
