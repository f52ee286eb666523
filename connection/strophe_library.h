// Process-wide set-up of libstrophe, and the conversion of its stanzas into
// Stanza values. Internal to the connection layer: nothing outside
// connection/ includes strophe.h.
#ifndef PZQUEUE_CONNECTION_STROPHE_LIBRARY_H_
#define PZQUEUE_CONNECTION_STROPHE_LIBRARY_H_

#include <strophe.h>

// libstrophe's internal parser, a C header without extern "C" of its own.
extern "C" {
#include <src/parser.h>
}

#include <optional>

#include "wire/stanza.h"

namespace pzconnection {

// Initializes libstrophe (and through it OpenSSL) once per process; later
// calls return at once. Thread-safe. The library is never shut down: its
// shutdown would free OpenSSL tables that other code may still use.
void EnsureStropheInitialized();

// xmpp_conn_new(ctx), serialized with every other call of it in the
// process. libstrophe's parser records in a process-wide variable the
// first context that creates a parser, without a lock; creating
// connections only through here makes that write and its reads ordered.
// Returns null when out of memory.
xmpp_conn_t* NewStropheConnection(xmpp_ctx_t* ctx);

// A copy of `stanza` as a Stanza value, or nothing when it nests deeper
// than kMaxStanzaDepth. An element whose namespace equals its parent's
// carries no "xmlns"; every other namespaced element does (the top-level
// one carries the stream's). Text nodes are kept.
std::optional<pzwire::Stanza> FromStrophe(xmpp_stanza_t* stanza);

// The answer to `stanza` when FromStrophe refuses it for its depth: for an
// IQ get or set with an id, the error reply of type "modify" with
// policy-violation (to its sender, from its addressee, with its id);
// nothing for any other stanza, which cannot be answered and is dropped.
std::optional<pzwire::Stanza> TooDeepReplyFor(xmpp_stanza_t* stanza);

// parser_new() of libstrophe's internal parser, serialized with
// NewStropheConnection, for the same process-wide variable. Null when out
// of memory.
parser_t* NewStropheParser(xmpp_ctx_t* ctx, parser_stanza_callback on_stanza,
                           void* userdata);

}  // namespace pzconnection

#endif  // PZQUEUE_CONNECTION_STROPHE_LIBRARY_H_
