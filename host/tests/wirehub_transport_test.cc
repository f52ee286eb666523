// The WireHub stand-in's transport seam: with a transport installed,
// requests go to it, and replies and stanzas come back on the transport's
// own thread, while the plug-in sees the same WireHub as ever.
#include "host/wirehub/wirehub_transport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_host.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace pztest {
namespace {

// Records each request, then refuses or accepts it depending on `refusal`. What it writes into the
// request reaches the host's sink, so a test can compare the request before and after the
// transport handled it.
class FakeTransport : public pzhost::wirehub::Transport {
 public:
  bool SendRequest(pzhost::wirehub::OutboundRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied before the request is changed: `sent` keeps the stanza as built, while
    // host_.requests() shows the rewritten stanza or the error.
    sent.push_back(request);
    // An empty `refusal` means accept, the state each test starts in.
    if (!refusal.empty()) {
      request.error = refusal;
      return false;
    }
    // Request 7 becomes <on-the-wire id='7'/>, text that cannot be mistaken for a built iq stanza.
    request.stanza = "<on-the-wire id='" + std::to_string(request.id) + "'/>";
    return true;
  }

  std::mutex mutex;
  std::vector<pzhost::wirehub::OutboundRequest> sent;  // guarded by mutex
  std::string refusal;                                 // guarded by mutex
};

// Needs no lock: whichever thread brings the reply, the link only stores it, and JoinExecute makes
// this call on the thread that owns the task.
class RecordingTask final : public CPZCommonIQTask {
 public:
  int OnTaskEvent(unsigned int code, void* first, void*) override {
    codes.push_back(code);
    // Copied, because `first` points into a string that lives only as long as the JoinExecute
    // call.
    texts.push_back(static_cast<const char*>(first));
    return 0;
  }
  std::vector<unsigned int> codes;  // the owner's thread
  std::vector<std::string> texts;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { pzhost::wirehub::SetTransport(&transport_); }
  // Runs before the fixture's members are destroyed, so WireHub has let go of transport_ by the
  // time it dies.
  void TearDown() override { pzhost::wirehub::SetTransport(nullptr); }

  TestHost host_;
  FakeTransport transport_;
};

TEST_F(TransportTest, RequestsGoToTheTransportAsItRewroteThem) {
  ASSERT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.queue()->RequestQueue("support"), 0);
  std::vector<pzhost::wirehub::OutboundRequest> sent;
  {
    std::lock_guard<std::mutex> lock(transport_.mutex);
    // Copied under the lock so that the checks below run without holding it.
    sent = transport_.sent;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "get");
  EXPECT_NE(sent[0].stanza.find("channel=\"support\""), std::string::npos)
      << "the transport gets the built stanza: " << sent[0].stanza;
  // The host's sink sees what went on the wire.
  std::vector<pzhost::wirehub::OutboundRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stanza,
            "<on-the-wire id='" + std::to_string(sent[0].id) + "'/>");
  EXPECT_EQ(seen[0].error, "");
}

TEST_F(TransportTest, TheTransportGetsTheStanzaAsATreeBesideItsText) {
  ASSERT_EQ(host_.Startup(), 0);
  EXPECT_EQ(host_.queue()->RequestQueue("support"), 0);
  std::vector<pzhost::wirehub::OutboundRequest> sent;
  {
    std::lock_guard<std::mutex> lock(transport_.mutex);
    sent = transport_.sent;
  }
  ASSERT_EQ(sent.size(), 1u);
  const pzwire::Stanza& iq = sent[0].iq;
  EXPECT_EQ(iq.name(), "iq");
  // The id attribute is "pzq" and the number: request 7 carries "pzq7".
  EXPECT_EQ(iq.id(), "pzq" + std::to_string(sent[0].id));
  const pzwire::Stanza* pz = iq.FirstChild("pz", pzwire::kQueueNs);
  ASSERT_NE(pz, nullptr) << sent[0].stanza;
  EXPECT_EQ(pz->Attr("channel"), "support");
  // The text is the tree's, so a transport may send either.
  EXPECT_EQ(pzwire::ParseStanza(sent[0].stanza), iq) << sent[0].stanza;
}

TEST_F(TransportTest, ARefusedRequestFailsAtOnceAndKeepsNoHandler) {
  {
    std::lock_guard<std::mutex> lock(transport_.mutex);
    transport_.refusal = "not connected";
  }
  RecordingTask task;
  ParamMap params = {{"act", "request"}, {"channel", "support"}};
  ParamMap extra;
  // A refused send gives no request id, so the task marks itself finished and returns -1 instead
  // of waiting for a reply.
  EXPECT_EQ(task.ExecuteTaskAsync("get", "pz:queue", params, extra), -1);
  EXPECT_EQ(task.m_bFinished, 1);
  EXPECT_EQ(pzhost::wirehub::PendingReplyCount(), 0);
  std::vector<pzhost::wirehub::OutboundRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].error, "not connected");
  // Returns at once because the refusal already ended the execution; otherwise this would wait
  // forever. With no reply stored, OnTaskEvent is skipped.
  EXPECT_EQ(task.JoinExecute(), 0);
  EXPECT_TRUE(task.codes.empty());
}

TEST_F(TransportTest, TheReplyComesOnTheTransportsThreadToItsTask) {
  RecordingTask task;
  ParamMap params = {{"act", "cancel"}, {"channel", "support"}};
  ParamMap extra;
  ASSERT_EQ(task.ExecuteTaskAsync("set", "pz:queue", params, extra), 0);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(transport_.mutex);
    ASSERT_EQ(transport_.sent.size(), 1u);
    id = transport_.sent[0].id;
  }
  const std::string reply = "<iq type='error' id='pzq" + std::to_string(id) +
                            "' xmlns='jabber:client'/>";
  bool delivered = false;
  std::thread transport_thread(
      [&] { delivered = pzhost::wirehub::DeliverReplyHere(id, true, reply); });
  // The join orders the thread's write to `delivered` before the read below.
  transport_thread.join();
  EXPECT_TRUE(delivered);
  // The reply is already stored in the task's link; the callback runs here, on the test's thread.
  EXPECT_EQ(task.JoinExecute(), 0);
  EXPECT_EQ(task.codes,
            std::vector<unsigned int>{CPZCommonIQTask::kTaskEventError});
  EXPECT_EQ(task.texts, std::vector<std::string>{reply});
  // Once answered, nobody waits for that id.
  EXPECT_FALSE(pzhost::wirehub::DeliverReplyHere(id, false, reply));
}

TEST_F(TransportTest, StanzasReachTheListenersOnTheCallingThread) {
  ASSERT_EQ(host_.Startup(), 0);
  // A default id names no thread, so the comparison below fails if the hook never ran.
  std::thread::id event_thread;
  host_.SetEventHook(
      [&](const SeenEvent&) { event_thread = std::this_thread::get_id(); });
  // Starts empty, so that "no listener answered" stays distinct from a listener's result of 0.
  std::optional<int32_t> result;
  std::thread::id transport_thread_id;
  std::thread transport_thread([&] {
    transport_thread_id = std::this_thread::get_id();
    result = pzhost::wirehub::DeliverHere(
        0, 0, kQueryInfoStanza,
        "<iq xmlns=\"jabber:client\" type=\"set\" from=\"example.com\" "
        "to=\"agent@example.com/desk\"><pz xmlns=\"pz:queue\"><item "
        "act=\"request\" client=\"carol@example.com\"/></pz></iq>");
  });
  transport_thread.join();
  EXPECT_EQ(result, std::optional<int32_t>(0));
  EXPECT_EQ(event_thread, transport_thread_id);
  EXPECT_EQ(host_.queue()->GetQueueCount(), 1);
  // The hook refers to a local of this test, so it is removed before that local goes out of scope.
  host_.SetEventHook(nullptr);
}

// Uses no fixture, so no plug-in is started here to listen for the stanza.
TEST(TransportlessDeliveryTest, WithoutAListenerThereIsNoResult) {
  EXPECT_EQ(pzhost::wirehub::DeliverHere(0, 0, kQueryInfoStanza, "<iq/>"),
            std::nullopt);
}

}  // namespace
}  // namespace pztest
