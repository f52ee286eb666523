// The PZCommon and WireHub stand-ins on their own: a task of the host
// library's kind hears its reply through JoinExecute, and no call reaches a
// task that its owner has destroyed while its reply was under way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/wirehub/wirehub_control.h"
#include "hostapi/pzcommon.h"
#include "platform/atomic_flag.h"

namespace pzhost {
namespace {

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

class ReplySink : public pzhost::wirehub::OutboundSink {
 public:
  void OnOutbound(const pzhost::wirehub::OutboundRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(request.id);
  }
  std::mutex mutex;
  std::vector<uint32_t> ids;
};

class ReplyTest : public ::testing::TestWithParam<const char*> {
 protected:
  ReplyTest() { pzhost::wirehub::SetOutboundSink(&sink_); }
  ~ReplyTest() override {
    pzhost::wirehub::SetOutboundSink(nullptr);
    pzhost::wirehub::ShutdownDefaultDeliveryThread();
  }

  std::vector<uint32_t> Sent() {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    return sink_.ids;
  }

  ReplySink sink_;
};

TEST_P(ReplyTest, ReachesOnTaskEventThenFinishes) {
  const std::string type = GetParam();
  RecordingTask task;
  ParamMap params = {{"act", "request"}};
  ParamMap extra;
  ASSERT_EQ(task.ExecuteTaskAsync("get", "pz:queue", params, extra), 0);
  params.clear();  // the library kept its own copy
  ASSERT_EQ(Sent().size(), 1u);
  const uint32_t id = Sent()[0];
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
  pzhost::wirehub::ShutdownDefaultDeliveryThread();
  EXPECT_EQ(g_late_calls.load(), 0);
  // Each joined task heard its reply and finished; a task destroyed without
  // JoinExecute never hears of its reply.
  EXPECT_EQ(g_calls.load(), 2 * (kTasks / 2));
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
}

}  // namespace
}  // namespace pzhost
