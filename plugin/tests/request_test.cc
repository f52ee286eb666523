// Outbound requests through the built plug-in: what the PZCommon stand-in
// was asked to send, and the stanza that WireHub would put on the wire,
// parsed back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_host.h"
#include "xml/element.h"

namespace pztest {
namespace {

// Drives the plug-in's three queue calls through a started TestHost and compares what the host
// recorded with what each call should produce. The tests share one fixture: it starts the host,
// the test clears the trace, makes its calls, and then reads the recorded requests together with
// the counts of live tasks and pending replies. Two parameterised suites cover values that can be
// sent and values that must be refused, while plain tests cover a null client and many threads
// calling at once. The calls return 0 even for a refused value, so the verdict comes from the
// recorded requests.
enum class Op { kRequest, kCancel, kAck };

struct RequestCase {
  const char* label;
  Op op;
  const char* argument;  // may be null
  const char* type;
  ParamMap params;
};

// Parses the stanza back and checks that it says what the request says.
void ExpectStanzaCarries(const pzhost::wirehub::OutboundRequest& request) {
  // A null document means that the stanza did not parse. The ASSERT leaves only this helper, so a
  // caller's loop still goes on to its next request.
  auto document = pzxml::Document::Parse(request.stanza);
  ASSERT_NE(document, nullptr) << request.stanza;
  const pzxml::Element& iq = *document->root();
  EXPECT_TRUE(iq.Is(pzxml::QName("jabber:client", "iq")));
  EXPECT_EQ(iq.Attr(pzxml::QName("", "type")), request.type);
  // The id on the wire is derived from the recorded number: request 7 must carry "pzq7".
  EXPECT_EQ(iq.Attr(pzxml::QName("", "id")),
            "pzq" + std::to_string(request.id));
  const pzxml::Element* pz = iq.FirstChild(pzxml::QName("pz:queue", "pz"));
  ASSERT_NE(pz, nullptr) << request.stanza;
  for (const auto& [key, value] : request.params) {
    EXPECT_EQ(pz->Attr(pzxml::QName("", key)), value) << key;
  }
}

class RequestFixture : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use host_.queue() without
  // checking the start-up again.
  void SetUp() override { ASSERT_EQ(host_.Startup(), 0); }

  int Call(Op op, const char* argument) {
    IPZQueue* queue = host_.queue();
    switch (op) {
      case Op::kRequest:
        return queue->RequestQueue(argument);
      case Op::kCancel:
        return queue->CancelQueue(argument);
      case Op::kAck:
        return queue->AckClient(argument);
    }
    // Reached only by a value outside the enumerators; it differs from the 0 that every caller
    // expects.
    return -1;
  }

  TestHost host_;
};

class RequestTest : public RequestFixture,
                    public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsOneIqWithItsParameters) {
  const RequestCase& c = GetParam();
  // Drops whatever was recorded earlier, so the single request counted below belongs to this call.
  host_.ClearTrace();
  EXPECT_EQ(Call(c.op, c.argument), 0);
  std::vector<pzhost::wirehub::OutboundRequest> requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.type, c.type);
  EXPECT_EQ(request.xmlns, "pz:queue");
  // Compares the whole map, so a parameter that should have been left out fails the test just as a
  // missing one does.
  EXPECT_EQ(request.params, c.params);
  EXPECT_TRUE(request.extra.empty());
  EXPECT_EQ(request.error, "");
  ExpectStanzaCarries(request);
  // The task lived only for the call.
  EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
}

// Mixes both quotes, markup, a CDATA end and text that already looks escaped. The tab and line
// breaks matter too: an XML parser turns them into spaces in an attribute unless they are written
// as character references. It must stay defined above kCases, whose entries point into its buffer.
const std::string kHostile = "\"'<>&]]>&amp; \t\n\r x=\"y\" /><evil/>";

// A null and an empty channel both leave out the "channel" parameter, whereas an empty client is
// still sent as "client" with an empty value. The spaces around "  sales desk  " must survive
// untrimmed.
const RequestCase kCases[] = {
    {"RequestWithChannel",
     Op::kRequest,
     "support",
     "get",
     {{"act", "request"}, {"channel", "support"}}},
    {"RequestWithNullChannel",
     Op::kRequest,
     nullptr,
     "get",
     {{"act", "request"}}},
    {"RequestWithEmptyChannel", Op::kRequest, "", "get", {{"act", "request"}}},
    {"CancelWithChannel",
     Op::kCancel,
     "  sales desk  ",
     "set",
     {{"act", "cancel"}, {"channel", "  sales desk  "}}},
    {"CancelWithNullChannel", Op::kCancel, nullptr, "set", {{"act", "cancel"}}},
    {"CancelWithEmptyChannel", Op::kCancel, "", "set", {{"act", "cancel"}}},
    {"AckClient",
     Op::kAck,
     "alice@example.com",
     "set",
     {{"act", "ack"}, {"client", "alice@example.com"}}},
    {"AckEmptyClient", Op::kAck, "", "set", {{"act", "ack"}, {"client", ""}}},
    {"HostileChannelArrivesIntact",
     Op::kRequest,
     kHostile.c_str(),
     "get",
     {{"act", "request"}, {"channel", kHostile}}},
    {"HostileClientArrivesIntact",
     Op::kAck,
     kHostile.c_str(),
     "set",
     {{"act", "ack"}, {"client", kHostile}}},
    {"Utf8Channel",
     Op::kCancel,
     "K\xC3\xB6ln \xF0\x9F\x98\x80",
     "set",
     {{"act", "cancel"}, {"channel", "K\xC3\xB6ln \xF0\x9F\x98\x80"}}},
};

INSTANTIATE_TEST_SUITE_P(Calls, RequestTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) {
                           // The label becomes the last part of the test's name, so labels must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(p.param.label);
                         });

TEST_F(RequestFixture, NullClientIsNotAcknowledged) {
  host_.ClearTrace();
  // Null returns 0 and records nothing, unlike the empty client above, which is sent.
  EXPECT_EQ(host_.queue()->AckClient(nullptr), 0);
  EXPECT_TRUE(host_.requests().empty());
}

struct UnsendableCase {
  const char* label;
  std::string channel;
  std::string error;
};

class UnsendableTest : public RequestFixture,
                       public ::testing::WithParamInterface<UnsendableCase> {};

// A value that XML cannot carry is not sent, the host is told why, and the
// operation still returns 0.
TEST_P(UnsendableTest, IsRefusedWholeWithAReason) {
  const UnsendableCase& c = GetParam();
  host_.ClearTrace();
  EXPECT_EQ(host_.queue()->RequestQueue(c.channel.c_str()), 0);
  std::vector<pzhost::wirehub::OutboundRequest> requests = host_.requests();
  // A refused request is still recorded once, with its parameters and an error but an empty
  // stanza.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stanza, "");
  EXPECT_EQ(requests[0].error, c.error);
  EXPECT_EQ(requests[0].params.at("channel"), c.channel);
  // Nothing was sent, so no reply may be awaited.
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
  EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
}

// The first five values are malformed UTF-8; \xED\xA0\x80, for example, would encode the surrogate
// U+D800. The last three decode properly but name characters outside XML 1.0's range. Literals
// such as "a\x80" "b" are split because b is a hex digit and would otherwise be read as part of
// the escape.
INSTANTIATE_TEST_SUITE_P(
    Values, UnsendableTest,
    ::testing::Values(
        UnsendableCase{"LoneContinuationByte",
                       "a\x80"
                       "b",
                       "value of \"channel\" is not valid UTF-8"},
        UnsendableCase{"TruncatedSequence", "a\xE2\x82",
                       "value of \"channel\" is not valid UTF-8"},
        UnsendableCase{"OverlongSlash", "\xC0\xAF",
                       "value of \"channel\" is not valid UTF-8"},
        UnsendableCase{"Surrogate", "\xED\xA0\x80",
                       "value of \"channel\" is not valid UTF-8"},
        UnsendableCase{"BeyondUnicode", "\xF4\x90\x80\x80",
                       "value of \"channel\" is not valid UTF-8"},
        UnsendableCase{
            "ControlCharacter",
            "a\x01"
            "b",
            "value of \"channel\" holds U+0001, which XML 1.0 cannot carry"},
        UnsendableCase{
            "Escape", "\x1B[31m",
            "value of \"channel\" holds U+001B, which XML 1.0 cannot carry"},
        UnsendableCase{
            "NonCharacterFFFE", "\xEF\xBF\xBE",
            "value of \"channel\" holds U+FFFE, which XML 1.0 cannot carry"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(RequestFixture, ManyThreadsSendAtOnceAndNoTaskIsKept) {
  host_.ClearTrace();
  const int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([this, t] {
      const std::string channel = "channel-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(Call(Op::kRequest, channel.c_str()), 0);
        EXPECT_EQ(Call(Op::kCancel, channel.c_str()), 0);
        EXPECT_EQ(Call(Op::kAck, channel.c_str()), 0);
      }
    });
  }
  // All threads must have ended before the requests and counts are read, or the totals could still
  // change.
  for (std::thread& thread : threads) thread.join();

  std::vector<pzhost::wirehub::OutboundRequest> requests = host_.requests();
  // 8 threads times 50 rounds times 3 calls makes 1200 requests.
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds * 3));
  // A repeated id collapses in the set, leaving it smaller than the list of requests.
  std::set<uint32_t> ids;
  for (const auto& request : requests) {
    ids.insert(request.id);
    ExpectStanzaCarries(request);
  }
  EXPECT_EQ(ids.size(), requests.size()) << "ids are not fresh";
  EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
  // Every task was destroyed, so none waits for a reply any more.
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
}

}  // namespace
}  // namespace pztest
