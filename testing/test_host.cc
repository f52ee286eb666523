/*
 * Loads the plug-in and plays the host around it, recording what passes between them. The
 * constructor installs the TestHost as observer and sink; from then on the callbacks append to the
 * trace, events and requests under one mutex, and the getters return copies taken under it.
 * FaultEnv is separate: a test hands it to the test plug-in through SetPluginEnv to make chosen
 * platform calls fail.
 */
#include "testing/test_host.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/dynamic_library.h"

namespace pztest {

// The flag is read at each call, so a test can switch the failure on or off between calls.
pzplatform::EventHandle FaultEnv::CreateManualResetEvent() {
  if (fail_create_event_.load()) return nullptr;
  return pzplatform::Env::Default().CreateManualResetEvent();
}

pzplatform::ThreadHandle FaultEnv::StartThread(pzplatform::ThreadEntry entry,
                                               void* argument) {
  if (fail_start_thread_.load()) return nullptr;
  return pzplatform::Env::Default().StartThread(entry, argument);
}

// Leaves out payload, extra, flag and core, so an expected event can be written without knowing
// addresses.
bool operator==(const SeenEvent& a, const SeenEvent& b) {
  return a.id == b.id && a.record.Client == b.record.Client &&
         a.record.Name == b.record.Name && a.record.Group == b.record.Group &&
         a.record.Time == b.record.Time && a.count == b.count;
}

std::string ToString(const SeenEvent& event) {
  return "event " + std::to_string(event.id) +
         " client=" + event.record.Client + " name=" + event.record.Name +
         " group=" + event.record.Group + " time=" + event.record.Time +
         " count=" + std::to_string(event.count);
}

// core_ is constructed before mutex_ and trace_, so it may keep this pointer but must not call
// back through it yet.
TestHost::TestHost(const std::string& library_name)
    : core_(this),
      library_path_(pzplatform::ExecutableDirectory() +
                    pzplatform::SharedLibraryFileName(library_name)) {
  std::string error;
  plugin_ = pzhost::PluginLibrary::Load(library_path_, &error);
  // Thrown before the sinks are installed: the destructor will not run, and nothing may keep
  // pointing at this object.
  if (plugin_ == nullptr) throw std::runtime_error(error);
  pzhost::pzcommon::SetEventSink(this);
  pzhost::pzcommon::SetHostCallObserver(this);
  pzhost::pzcommon::SetRNVMode(0);
  pzhost::wirehub::SetHostCallObserver(this);
  pzhost::wirehub::SetOutboundSink(this);
}

TestHost::~TestHost() {
  // Leaves nothing running whatever the test did.
  plugin_->Shutdown();
  // The sinks are still set while the plug-in and the delivery thread stop, so late calls are
  // recorded. They must be cleared before the destructor ends, because the mutex and the vectors
  // are destroyed before plugin_ releases the library.
  pzhost::wirehub::ShutdownDefaultDeliveryThread();
  pzhost::wirehub::SetOutboundSink(nullptr);
  pzhost::wirehub::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetHostCallObserver(nullptr);
  pzhost::pzcommon::SetEventSink(nullptr);
}

void TestHost::SetPluginEnv(pzplatform::Env* env) {
  // A second reference to the loaded library, released again at once.
  std::string error;
  pzplatform::LibraryHandle library =
      pzplatform::LoadSharedLibrary(library_path_, &error);
  if (library == nullptr) throw std::runtime_error(error);
  using SetEnvFunction = void (*)(pzplatform::Env*);
  auto set_env = reinterpret_cast<SetEnvFunction>(
      pzplatform::FindExport(library, "PzTest_SetEnv"));
  if (set_env != nullptr) set_env(env);
  // Released before the throw below so that the reference does not leak; plugin_ still holds the
  // library.
  pzplatform::UnloadSharedLibrary(library);
  if (set_env == nullptr)
    throw std::runtime_error(library_path_ + " has no PzTest_SetEnv");
}

IPZQueue* TestHost::queue() {
  return static_cast<IPZQueue*>(core_.FindInterface("pzqueue_interface"));
}

std::optional<int32_t> TestHost::Push(const char* text, uint32_t code) {
  return pzhost::wirehub::Deliver(0, 0, code, text);
}

std::vector<std::string> TestHost::trace() {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

void TestHost::ClearTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
  events_.clear();
  requests_.clear();
}

void TestHost::Note(const std::string& text) { Record("note " + text); }

std::vector<SeenEvent> TestHost::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<pzhost::wirehub::OutboundRequest> TestHost::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// An empty function removes the hook. A notification already under way may still run the old one,
// since it works on a copy.
void TestHost::SetEventHook(std::function<void(const SeenEvent&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_hook_ = std::move(hook);
}

// Must not be called with mutex_ held: the mutex is not recursive.
void TestHost::Record(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.push_back(std::move(line));
}

void TestHost::OnHostCall(const pzhost::HostCall& call) {
  Record(pzhost::ToString(call));
}

int TestHost::OnNotifyEvent(IAPP_interface::IAppCore* core, uint32_t event_id,
                            void* payload, void* extra, int flag) {
  SeenEvent seen;
  seen.id = event_id;
  seen.record = *static_cast<const QueueRecord*>(payload);
  // Read before mutex_ is taken, since a host call reported back through OnHostCall would need the
  // same mutex.
  if (IPZQueue* pzqueue = queue()) seen.count = pzqueue->GetQueueCount();
  seen.payload = payload;
  seen.extra = extra;
  seen.flag = flag;
  seen.core = core;
  std::function<void(const SeenEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.push_back(ToString(seen));
    events_.push_back(seen);
    // Copied here and called after the lock is released, so the hook may itself use trace(),
    // Note() or SetEventHook() without a deadlock.
    hook = event_hook_;
  }
  if (hook) hook(seen);
  return 0;
}

// A "set" request in "pz:queue" with the parameter act=ack is traced as "send set pz:queue
// act=ack".
void TestHost::OnOutbound(const pzhost::wirehub::OutboundRequest& request) {
  std::string line = "send " + request.type + " " + request.xmlns;
  for (const auto& [key, value] : request.params) {
    line.append(" ").append(key).append("=").append(value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.push_back(line);
  requests_.push_back(request);
}

}  // namespace pztest
