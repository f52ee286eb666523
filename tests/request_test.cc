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

#include "platform/atomic_flag.h"
#include "tests/test_host.h"
#include "xml/element.h"

namespace pztest {
namespace {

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
  auto document = pzxml::Document::Parse(request.stanza);
  ASSERT_NE(document, nullptr) << request.stanza;
  const pzxml::Element& iq = *document->root();
  EXPECT_TRUE(iq.Is(pzxml::QName("jabber:client", "iq")));
  EXPECT_EQ(iq.Attr(pzxml::QName("", "type")), request.type);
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
    return -1;
  }

  TestHost host_;
};

class RequestTest : public RequestFixture,
                    public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsOneIqWithItsParameters) {
  const RequestCase& c = GetParam();
  host_.ClearTrace();
  EXPECT_EQ(Call(c.op, c.argument), 0);
  std::vector<pzhost::wirehub::OutboundRequest> requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.type, c.type);
  EXPECT_EQ(request.xmlns, "pz:queue");
  EXPECT_EQ(request.params, c.params);
  EXPECT_TRUE(request.extra.empty());
  EXPECT_EQ(request.error, "");
  ExpectStanzaCarries(request);
  // The task lived only for the call.
  EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
}

const std::string kHostile = "\"'<>&]]>&amp; \t\n\r x=\"y\" /><evil/>";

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
                           return std::string(p.param.label);
                         });

TEST_F(RequestFixture, NullClientIsNotAcknowledged) {
  host_.ClearTrace();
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
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stanza, "");
  EXPECT_EQ(requests[0].error, c.error);
  EXPECT_EQ(requests[0].params.at("channel"), c.channel);
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
  EXPECT_EQ(pzhost::pzcommon::LiveTaskCount(), 0);
}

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
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string channel = "channel-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(Call(Op::kRequest, channel.c_str()), 0);
        EXPECT_EQ(Call(Op::kCancel, channel.c_str()), 0);
        EXPECT_EQ(Call(Op::kAck, channel.c_str()), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<pzhost::wirehub::OutboundRequest> requests = host_.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds * 3));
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

// A task of the host library's kind kept alive by its owner, to see the
// reply arrive.
class RecordingTask final : public CPZCommonIQTask {
 public:
  int OnTaskEvent(unsigned int code, void* first, void* second) override {
    // Inherited behaviour first, as the plug-in's task keeps it.
    CPZCommonIQTask::OnTaskEvent(code, first, second);
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    texts.push_back(static_cast<const char*>(first));
    return 0;
  }
  int OnTaskFinish() override {
    std::lock_guard<std::mutex> lock(mutex);
    finished_seen = pzplatform::LoadFlagAcquire(&m_bFinished);
    ++finishes;
    return 0;
  }
  std::mutex mutex;
  std::vector<unsigned int> codes;
  std::vector<std::string> texts;
  int finishes = 0;
  unsigned char finished_seen = 0;
};

class ReplyTest : public ::testing::TestWithParam<const char*> {
 protected:
  TestHost host_;
};

TEST_P(ReplyTest, ReachesOnTaskEventThenFinishes) {
  const std::string type = GetParam();
  RecordingTask task;
  ParamMap params = {{"act", "request"}};
  ParamMap extra;
  ASSERT_EQ(task.ExecuteTaskAsync("get", "pz:queue", params, extra), 0);
  params.clear();  // the library kept its own copy
  ASSERT_EQ(host_.requests().size(), 1u);
  const uint32_t id = host_.requests()[0].id;
  EXPECT_EQ(task.m_bFinished, 0);
  const std::string reply =
      "<iq type='" + type + "' id='pzq" + std::to_string(id) + "'/>";
  EXPECT_TRUE(pzhost::wirehub::DeliverReply(id, type, reply));
  EXPECT_EQ(task.JoinExecute(), 0);
  EXPECT_EQ(task.codes,
            (std::vector<unsigned int>{
                type == "error" ? CPZCommonIQTask::kTaskEventError
                                : CPZCommonIQTask::kTaskEventResult}));
  EXPECT_EQ(task.texts, (std::vector<std::string>{reply}));
  EXPECT_EQ(task.finishes, 1);
  EXPECT_EQ(task.finished_seen, 1);
  // A second reply for the same id finds nobody.
  EXPECT_FALSE(pzhost::wirehub::DeliverReply(id, type, reply));
}

INSTANTIATE_TEST_SUITE_P(Types, ReplyTest,
                         ::testing::Values("result", "error"));

// Tasks destroyed while their replies arrive: no call may reach a task
// once it is destroyed. Each task checks in every callback that it is
// still registered as alive; its owner unregisters it only after the
// destructor has returned, and a call after that (or into freed memory,
// which the sanitizer builds see) fails the test. Every other task is
// joined before it is destroyed and must hear its reply and finish, once
// each; the others are destroyed while their replies may be under way.
std::mutex g_alive_mutex;
std::set<uintptr_t> g_alive;  // addresses of live tasks
std::atomic<int> g_late_calls{0};
std::atomic<int> g_calls{0};

class CheckingTask final : public CPZCommonIQTask {
 public:
  int OnTaskEvent(unsigned int, void*, void*) override { return Check(); }
  int OnTaskFinish() override { return Check(); }

 private:
  int Check() {
    g_calls.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    if (g_alive.count(reinterpret_cast<uintptr_t>(this)) == 0)
      g_late_calls.fetch_add(1);
    return 0;
  }
};

class ReplySink : public pzhost::wirehub::OutboundSink {
 public:
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(request.id);
  }
  std::mutex mutex;
  std::vector<uint32_t> ids;
};

TEST(ReplyRaceTest, NoCallReachesATaskOnceDestroyed) {
  ReplySink sink;
  pzhost::wirehub::SetOutboundSink(&sink);
  const int kTasks = 2000;
  std::atomic<bool> done{false};
  std::thread replier([&] {
    size_t next = 0;
    for (;;) {
      // Read before the ids, so that no id sent before `done` is missed.
      const bool finishing = done.load();
      uint32_t id = 0;
      {
        std::lock_guard<std::mutex> lock(sink.mutex);
        if (next < sink.ids.size()) id = sink.ids[next++];
      }
      if (id == 0 && finishing) break;
      if (id != 0) {
        pzhost::wirehub::DeliverReply(id, "result", "<iq type='result'/>");
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kTasks; ++i) {
    auto* task = new CheckingTask;
    const auto address = reinterpret_cast<uintptr_t>(task);
    {
      std::lock_guard<std::mutex> lock(g_alive_mutex);
      g_alive.insert(address);
    }
    ParamMap params = {{"act", "request"}};
    ParamMap extra;
    task->ExecuteTaskAsync("get", "pz:queue", params, extra);
    if (i % 2 == 0) {
      EXPECT_EQ(task->JoinExecute(), 0);
    } else if (i % 3 == 0) {
      // Give the reply a chance to be under way as the task dies.
      std::this_thread::yield();
    }
    delete task;
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    g_alive.erase(address);
  }
  done.store(true);
  replier.join();
  pzhost::wirehub::SetOutboundSink(nullptr);
  EXPECT_EQ(g_late_calls.load(), 0);
  // Each joined task heard its reply and finished; a task destroyed without
  // JoinExecute never hears of its reply.
  EXPECT_EQ(g_calls.load(), 2 * (kTasks / 2));
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
}

}  // namespace
}  // namespace pztest
