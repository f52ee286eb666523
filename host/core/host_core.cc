/*
 * Keeps a cookie-keyed table of named objects and a list of event handlers, both guarded by one
 * mutex. Plug-in calls change or read that state under the lock, release it, and only then go
 * through Report. The mutex is not recursive, so this order lets an observer call back into the
 * core without deadlocking. With concurrent calls, reports may therefore arrive in a different
 * order from the changes.
 */
#include "host/core/host_core.h"

#include <algorithm>
#include <new>

namespace pzhost {

namespace {
constexpr char kEventManagerName[] = "core_eventmagr";
}  // namespace

HostCore::HostCore(HostCallObserver* observer) : observer_(observer) {}

HostCore::~HostCore() = default;

void HostCore::Report(const HostCall& call) const {
  if (observer_ != nullptr) observer_->OnHostCall(call);
}

uint32_t HostCore::RegisterInterface(const pzplatform::WideChar* name,
                                     void* object) {
  std::string utf8 = pzplatform::WideToUtf8(name);
  uint32_t cookie;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_next_register_) {
      // Cleared before the throw so that only one call fails; no cookie has been used up yet.
      fail_next_register_ = false;
      throw std::bad_alloc();
    }
    // Incremented before use, so the first cookie is 1.
    cookie = ++last_cookie_;
    registrations_[cookie] = Registration{utf8, object};
  }
  Report({"RegisterInterface", {{"name", utf8}, {"cookie", int64_t{cookie}}}});
  return cookie;
}

int HostCore::UnregisterInterface(uint32_t cookie) {
  int result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = registrations_.erase(cookie) == 1 ? 0 : -1;
  }
  Report({"UnregisterInterface", {{"cookie", int64_t{cookie}}}});
  return result;
}

int HostCore::GetInterface(const pzplatform::WideChar* name, void** object) {
  std::string utf8 = pzplatform::WideToUtf8(name);
  bool found = false;
  // Tested before the table, so an object registered under this name is reachable through
  // FindInterface but not from here.
  if (utf8 == kEventManagerName) {
    std::lock_guard<std::mutex> lock(mutex_);
    found = event_manager_available_;
    if (found && object != nullptr) {
      *object = static_cast<IAPP_interface::IEventManager*>(this);
    }
  } else if (void* registered = FindInterface(utf8)) {
    found = true;
    if (object != nullptr) *object = registered;
  }
  Report({"GetInterface", {{"name", utf8}, {"found", found}}});
  return found ? 0 : -1;
}

void HostCore::SetEventManagerAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_manager_available_ = available;
}

void HostCore::FailNextRegisterInterface() {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_next_register_ = true;
}

void* HostCore::FindInterface(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cookies ascend, so walking backwards meets the newest first: with one name under cookies 1 and
  // 3, 3 wins, and 1 is found again once 3 is unregistered.
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
    if (it->second.name == name) return it->second.object;
  }
  return nullptr;
}

int HostCore::RegistrationCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(
      registrations_.begin(), registrations_.end(),
      [&name](const auto& entry) { return entry.second.name == name; }));
}

std::vector<std::pair<int, IAPP_interface::IEventHandler*>> HostCore::handlers()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_;
}

void HostCore::ForgetRegistrations() {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.clear();
  handlers_.clear();
}

int HostCore::AddHandler(int category, IAPP_interface::IEventHandler* handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.emplace_back(category, handler);
  }
  Report({"AddHandler", {{"category", int64_t{category}}}});
  return 0;
}

int HostCore::RemoveHandler(IAPP_interface::IEventHandler* handler) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches the oldest entry whatever its category; a handler added twice needs two removals.
    auto it = std::find_if(
        handlers_.begin(), handlers_.end(),
        [handler](const auto& entry) { return entry.second == handler; });
    if (it != handlers_.end()) {
      handlers_.erase(it);
      removed = true;
    }
  }
  Report({"RemoveHandler", {}});
  return removed ? 0 : -1;
}

}  // namespace pzhost
