// The libstrophe glue without a server: stanzas converted from the
// library's objects, and the workaround that makes component connections
// safe.
#include <gtest/gtest.h>
#include <strophe.h>

#include <memory>
#include <string>

#include "connection/component_workaround.h"
#include "connection/strophe_library.h"
#include "wire/xml_text.h"

namespace pzconnection {
namespace {

struct ContextDeleter {
  void operator()(xmpp_ctx_t* ctx) const { xmpp_ctx_free(ctx); }
};
struct ConnectionDeleter {
  void operator()(xmpp_conn_t* conn) const { xmpp_conn_release(conn); }
};
struct StanzaDeleter {
  void operator()(xmpp_stanza_t* stanza) const { xmpp_stanza_release(stanza); }
};

class StropheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureStropheInitialized();
    ctx_.reset(xmpp_ctx_new(nullptr, nullptr));
    ASSERT_NE(ctx_, nullptr);
  }
  std::unique_ptr<xmpp_ctx_t, ContextDeleter> ctx_;
};

TEST_F(StropheTest, ConvertsNamespacesOnlyWhereTheyChange) {
  // As the stream parser delivers them: every element has its namespace.
  std::unique_ptr<xmpp_stanza_t, StanzaDeleter> raw(xmpp_stanza_new_from_string(
      ctx_.get(),
      "<iq xmlns='jabber:client' type='set' id='p1'>"
      "<pz xmlns='pz:queue' act='items'><item client='c@d'>hi &amp; "
      "bye</item></pz><error type='cancel'/><plain xmlns=''/></iq>"));
  ASSERT_NE(raw, nullptr);
  std::optional<pzwire::Stanza> stanza = FromStrophe(raw.get());
  ASSERT_TRUE(stanza.has_value());
  EXPECT_EQ(stanza->xmlns(), pzwire::kClientNs);
  EXPECT_EQ(stanza->type(), "set");
  const pzwire::Stanza* pz = stanza->FirstChild("pz");
  ASSERT_NE(pz, nullptr);
  EXPECT_EQ(pz->xmlns(), "pz:queue");
  const pzwire::Stanza* item = pz->FirstChild("item");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->FindAttribute("xmlns"), nullptr);
  EXPECT_EQ(item->Attr("client"), "c@d");
  EXPECT_EQ(item->ChildText(), "hi & bye");
  const pzwire::Stanza* error = stanza->FirstChild("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->FindAttribute("xmlns"), nullptr);
  // An element in no namespace under a namespaced parent says so.
  const pzwire::Stanza* plain = stanza->FirstChild("plain");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(plain->FindAttribute("xmlns"), nullptr);
  EXPECT_EQ(plain->xmlns(), "");
  // The text names the top-level namespace, which libstrophe's own
  // rendering leaves out.
  std::string text = pzwire::ToText(*stanza);
  EXPECT_EQ(text.rfind("<iq xmlns=\"jabber:client\"", 0), 0u) << text;
  std::optional<pzwire::Stanza> back = pzwire::ParseStanza(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *stanza);
}

TEST_F(StropheTest, RefusesStanzasNestedTooDeep) {
  std::string deep;
  for (size_t i = 0; i <= pzwire::kMaxStanzaDepth; ++i) deep += "<a>";
  for (size_t i = 0; i <= pzwire::kMaxStanzaDepth; ++i) deep += "</a>";
  std::unique_ptr<xmpp_stanza_t, StanzaDeleter> raw(
      xmpp_stanza_new_from_string(ctx_.get(), deep.c_str()));
  ASSERT_NE(raw, nullptr);
  EXPECT_FALSE(FromStrophe(raw.get()).has_value());
}

int sockets_seen = 0;
int CountSocket(xmpp_conn_t*, void*) {
  ++sockets_seen;
  return 0;
}

// libstrophe (0.12.2, and still 0.14.0) leaves a component connection
// without stream management state; the workaround allocates it without any
// network use.
TEST_F(StropheTest, ComponentWorkaroundAllocatesStateWithoutConnecting) {
  std::unique_ptr<xmpp_conn_t, ConnectionDeleter> conn(
      NewStropheConnection(ctx_.get()));
  ASSERT_NE(conn, nullptr);
  // Without a JID it refuses (libstrophe needs one for the client connect).
  EXPECT_FALSE(PrepareComponentConnection(conn.get()));
  xmpp_conn_set_jid(conn.get(), "queue.example.com");
  ASSERT_TRUE(PrepareComponentConnection(conn.get()));
  EXPECT_TRUE(xmpp_conn_is_disconnected(conn.get()));

  // The state is there: libstrophe hands it out (and takes it back).
  xmpp_sm_state_t* state = xmpp_conn_get_sm_state(conn.get());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(xmpp_conn_set_sm_state(conn.get(), state), XMPP_EOK);

  // The refusing callback is gone: the next socket reaches ours.
  sockets_seen = 0;
  xmpp_conn_set_sockopt_callback(conn.get(), &CountSocket);
  xmpp_conn_set_pass(conn.get(), "secret");
  // Port 1 on loopback refuses at once; only the socket matters here. (The
  // release at the end raises the disconnect event: a handler is needed.)
  auto ignore = [](xmpp_conn_t*, xmpp_conn_event_t, int, xmpp_stream_error_t*,
                   void*) {};
  EXPECT_EQ(xmpp_connect_component(conn.get(), "127.0.0.1", 1, ignore, nullptr),
            XMPP_EOK);
  EXPECT_EQ(sockets_seen, 1);
}

TEST_F(StropheTest, ComponentDisconnectSurvivesWithTheWorkaround) {
  // Disconnecting a component reads the stream management state; this is
  // where libstrophe crashes without the workaround.
  std::unique_ptr<xmpp_conn_t, ConnectionDeleter> conn(
      NewStropheConnection(ctx_.get()));
  xmpp_conn_set_jid(conn.get(), "queue.example.com");
  xmpp_conn_set_pass(conn.get(), "secret");
  ASSERT_TRUE(PrepareComponentConnection(conn.get()));
  int events = 0;
  auto handler = [](xmpp_conn_t*, xmpp_conn_event_t event, int,
                    xmpp_stream_error_t*, void* userdata) {
    if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
      ++*static_cast<int*>(userdata);
    }
  };
  ASSERT_EQ(
      xmpp_connect_component(conn.get(), "127.0.0.1", 1, handler, &events),
      XMPP_EOK);
  // The refused connect ends in a disconnect, within libstrophe's own
  // connect timeout at the latest.
  for (int i = 0; i < 1000 && events == 0; ++i) xmpp_run_once(ctx_.get(), 10);
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace pzconnection
