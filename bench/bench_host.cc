#include "bench/bench_host.h"

#include <stdexcept>

#include "pzqueue/queue_record.h"
#include "queue/pz_queue.h"

namespace pzbench {

BenchHost& BenchHost::Get() {
  static BenchHost* host = new BenchHost;
  return *host;
}

BenchHost::BenchHost() {
  std::string error;
  plugin_ =
      pzhost::PluginLibrary::Load(pzhost::PluginLibrary::DefaultPath(), &error);
  if (plugin_ == nullptr) throw std::runtime_error(error);
  pzhost::pzcommon::SetEventSink(this);
  pzhost::pzcommon::SetRNVMode(0);
  pzhost::wirehub::SetOutboundSink(this);
}

void BenchHost::Start() {
  plugin_->Startup(&core_);
  queue_ = static_cast<IPZQueue*>(core_.FindInterface("pzqueue_interface"));
  if (queue_ == nullptr)
    throw std::runtime_error("plug-in registered no IPZQueue");
  // The registered IPZQueue is the queue object, which is also the
  // listener that the plug-in gave to WireHub; the cast is only the
  // compile-time step between two bases of that one object, and every call
  // made through it runs the loaded library's code.
  listener_ =
      static_cast<IIQueryInfoEvent*>(static_cast<pzqueue::CPZQueue*>(queue_));
}

void BenchHost::Stop() {
  plugin_->Shutdown();
  queue_ = nullptr;
  listener_ = nullptr;
}

void BenchHost::HoldNextEntryEvent() {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  held_ = false;
  released_ = false;
  hold_armed_.store(true);
}

void BenchHost::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(hold_mutex_);
  hold_changed_.wait(lock, [this] { return held_; });
}

void BenchHost::ReleaseHeldEvent() {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  released_ = true;
  hold_changed_.notify_all();
}

int BenchHost::OnNotifyEvent(IAPP_interface::IAppCore*, uint32_t event_id,
                             void*, void*, int) {
  if (!hold_armed_.load(std::memory_order_relaxed)) return 0;
  if (event_id == QUEUE_EVENT_STATUS) return 0;
  std::unique_lock<std::mutex> lock(hold_mutex_);
  if (!hold_armed_.exchange(false)) return 0;
  held_ = true;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return released_; });
  return 0;
}

void BenchHost::OnOutbound(const pzhost::wirehub::OutboundRequest&) {}

}  // namespace pzbench
