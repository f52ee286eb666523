// The WireHub stand-in: query-info listeners, delivery threads, outbound
// requests and their replies.
#include "hostapi/wirehub.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/wirehub/iq_stanza.h"
#include "host/wirehub/wirehub_control.h"
#include "host/wirehub/wirehub_transport.h"
#include "wire/stanza.h"

namespace {

std::atomic<pzhost::HostCallObserver*> g_observer{nullptr};
std::atomic<pzhost::wirehub::OutboundSink*> g_outbound_sink{nullptr};

void Report(const pzhost::HostCall& call) {
  if (pzhost::HostCallObserver* observer = g_observer.load()) {
    observer->OnHostCall(call);
  }
}

// One registered listener. The registry and every delivery that is calling
// it share it; DestroyQueryInfo waits until no delivery is calling it.
struct Listener {
  uint32_t handle;
  IIQueryInfoEvent* target;
  int calls_in_progress = 0;       // guarded by Registry::mutex
  std::thread::id calling_thread;  // guarded by Registry::mutex
};

struct Registry {
  std::mutex mutex;
  std::condition_variable calls_ended;
  uint32_t last_handle = 0;                          // guarded by mutex
  std::vector<std::shared_ptr<Listener>> listeners;  // guarded by mutex
};

Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

struct PendingReplies {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<pzhost::wirehub::ReplyHandler>> handlers;
};

PendingReplies& ThePendingReplies() {
  static auto* pending = new PendingReplies;
  return *pending;
}

std::atomic<uint32_t> g_last_request_id{0};

// The installed transport. SendRequest holds the lock while it calls the
// transport, so that SetTransport can wait for those calls to end.
struct TransportSlot {
  std::mutex mutex;
  pzhost::wirehub::Transport* transport = nullptr;  // guarded by mutex
};

TransportSlot& TheTransportSlot() {
  static auto* slot = new TransportSlot;
  return *slot;
}

// Takes the handler of request `id` out of the pending replies; null when
// none waits.
std::shared_ptr<pzhost::wirehub::ReplyHandler> TakeReplyHandler(uint32_t id) {
  PendingReplies& pending = ThePendingReplies();
  std::lock_guard<std::mutex> lock(pending.mutex);
  auto it = pending.handlers.find(id);
  if (it == pending.handlers.end()) return nullptr;
  std::shared_ptr<pzhost::wirehub::ReplyHandler> handler =
      std::move(it->second);
  pending.handlers.erase(it);
  return handler;
}

// Calls every listener registered now, in registration order.
std::optional<int32_t> DeliverToListeners(uint32_t first, uint32_t second,
                                          uint32_t event_code,
                                          const char* text) {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    targets = registry.listeners;
  }
  std::optional<int32_t> result;
  for (const std::shared_ptr<Listener>& listener : targets) {
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      // Removed since the snapshot: DestroyQueryInfo may already have
      // returned, so the listener must not be called.
      bool still_registered = false;
      for (const auto& entry : registry.listeners) {
        if (entry == listener) still_registered = true;
      }
      if (!still_registered) continue;
      ++listener->calls_in_progress;
      listener->calling_thread = std::this_thread::get_id();
    }
    // Ends the call's bookkeeping however the call ends, so that an
    // exception from the listener leaves no DestroyQueryInfo waiting.
    struct CallEnd {
      Registry& registry;
      Listener& listener;
      ~CallEnd() {
        {
          std::lock_guard<std::mutex> lock(registry.mutex);
          --listener.calls_in_progress;
          listener.calling_thread = std::thread::id();
        }
        registry.calls_ended.notify_all();
      }
    } call_end{registry, *listener};
    result = listener->target->OnQueryInfo(first, second, event_code, text);
  }
  return result;
}

}  // namespace

extern "C" {

uint32_t CreateQueryInfo(IIQueryInfoEvent* listener) {
  Report({"CreateQueryInfo", {}});
  if (listener == nullptr) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto entry = std::make_shared<Listener>();
  entry->handle = ++registry.last_handle;
  entry->target = listener;
  registry.listeners.push_back(entry);
  return entry->handle;
}

int DestroyQueryInfo(uint32_t handle) {
  Report({"DestroyQueryInfo", {}});
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  std::shared_ptr<Listener> removed;
  auto& listeners = registry.listeners;
  for (auto it = listeners.begin(); it != listeners.end(); ++it) {
    if ((*it)->handle == handle) {
      removed = *it;
      listeners.erase(it);
      break;
    }
  }
  if (removed == nullptr) return -1;
  // A listener that unregisters itself from inside its own call must not
  // wait for that call.
  registry.calls_ended.wait(lock, [&removed] {
    return removed->calls_in_progress == 0 ||
           removed->calling_thread == std::this_thread::get_id();
  });
  return 0;
}

}  // extern "C"

namespace pzhost::wirehub {

void SetHostCallObserver(pzhost::HostCallObserver* observer) {
  g_observer.store(observer);
}

namespace {
std::atomic<int> g_live_delivery_threads{0};
}  // namespace

// A thread that runs posted jobs one at a time, in order.
struct DeliveryThread::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  bool stopping = false;                   // guarded by mutex
  std::thread thread;

  Impl() : thread([this] { Run(); }) { g_live_delivery_threads.fetch_add(1); }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
    g_live_delivery_threads.fetch_sub(1);
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Runs `job` on the thread and waits for it. An exception that leaves
  // the job is caught there and thrown again here, on the caller's thread;
  // the delivery thread goes on with the next job.
  void RunAndWait(std::function<void()> job) {
    if (std::this_thread::get_id() == thread.get_id()) {
      job();
      return;
    }
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr failure;  // set by the job before `done`
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back([&] {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard<std::mutex> done_lock(done_mutex);
        done = true;
        done_changed.notify_all();
      });
    }
    changed.notify_all();
    std::unique_lock<std::mutex> done_lock(done_mutex);
    done_changed.wait(done_lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }
};

DeliveryThread::DeliveryThread() : impl_(std::make_unique<Impl>()) {}

DeliveryThread::~DeliveryThread() = default;

std::optional<int32_t> DeliveryThread::Deliver(uint32_t first, uint32_t second,
                                               uint32_t event_code,
                                               const char* text) {
  std::optional<int32_t> result;
  impl_->RunAndWait(
      [&] { result = DeliverToListeners(first, second, event_code, text); });
  return result;
}

namespace {

std::mutex g_default_thread_mutex;
DeliveryThread* g_default_thread =
    nullptr;  // guarded by g_default_thread_mutex

DeliveryThread& DefaultThread() {
  std::lock_guard<std::mutex> lock(g_default_thread_mutex);
  if (g_default_thread == nullptr) g_default_thread = new DeliveryThread;
  return *g_default_thread;
}

}  // namespace

std::optional<int32_t> Deliver(uint32_t first, uint32_t second,
                               uint32_t event_code, const char* text) {
  return DefaultThread().Deliver(first, second, event_code, text);
}

int LiveDeliveryThreadCount() { return g_live_delivery_threads.load(); }

void ShutdownDefaultDeliveryThread() {
  DeliveryThread* thread;
  {
    std::lock_guard<std::mutex> lock(g_default_thread_mutex);
    thread = g_default_thread;
    g_default_thread = nullptr;
  }
  delete thread;
}

void SetOutboundSink(OutboundSink* sink) { g_outbound_sink.store(sink); }

uint32_t SendRequest(OutboundRequest& request,
                     std::shared_ptr<ReplyHandler> handler) {
  request.id = ++g_last_request_id;
  request.stanza.clear();
  request.error.clear();
  bool built = pzhost::wirehub::BuildIqStanza(request.id, request.type,
                                              request.xmlns, request.params,
                                              &request.iq, &request.error);
  if (built) request.stanza = pzwire::ToText(request.iq);
  if (built && handler != nullptr) {
    PendingReplies& pending = ThePendingReplies();
    std::lock_guard<std::mutex> lock(pending.mutex);
    pending.handlers[request.id] = std::move(handler);
  }
  if (built) {
    TransportSlot& slot = TheTransportSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.transport != nullptr && !slot.transport->SendRequest(request)) {
      built = false;
      TakeReplyHandler(request.id);
    }
  }
  if (OutboundSink* sink = g_outbound_sink.load()) sink->OnOutbound(request);
  return built ? request.id : 0;
}

void CancelReply(uint32_t id) {
  std::shared_ptr<ReplyHandler> handler;
  PendingReplies& pending = ThePendingReplies();
  std::lock_guard<std::mutex> lock(pending.mutex);
  auto it = pending.handlers.find(id);
  if (it == pending.handlers.end()) return;
  // Released after the lock, so that the handler's destructor runs unlocked.
  handler = std::move(it->second);
  pending.handlers.erase(it);
}

int PendingReplyCount() {
  PendingReplies& pending = ThePendingReplies();
  std::lock_guard<std::mutex> lock(pending.mutex);
  return static_cast<int>(pending.handlers.size());
}

bool DeliveryThread::DeliverReply(uint32_t id, const std::string& type,
                                  const std::string& text) {
  bool found = false;
  impl_->RunAndWait(
      [&] { found = DeliverReplyHere(id, type == "error", text); });
  return found;
}

bool DeliverReply(uint32_t id, const std::string& type,
                  const std::string& text) {
  return DefaultThread().DeliverReply(id, type, text);
}

void SetTransport(Transport* transport) {
  TransportSlot& slot = TheTransportSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.transport = transport;
}

std::optional<int32_t> DeliverHere(uint32_t first, uint32_t second,
                                   uint32_t event_code, const char* text) {
  return DeliverToListeners(first, second, event_code, text);
}

bool DeliverReplyHere(uint32_t id, bool is_error, const std::string& text) {
  std::shared_ptr<ReplyHandler> handler = TakeReplyHandler(id);
  if (handler == nullptr) return false;
  handler->OnReply(is_error, text);
  return true;
}

}  // namespace pzhost::wirehub
