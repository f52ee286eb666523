// The host's application core and its event manager, as a host program or
// a test host plays them.
//
// HostCore is the IAppCore that the host gives to Dll_Startup. It keeps the
// interfaces registered with it by name and hands out its event manager
// under "core_eventmagr" while that is switched on. Every call that the
// plug-in makes on either is reported to the observer. The host's own
// lookups (FindInterface, handlers) are not plug-in calls and are not
// reported.
//
// Thread safety: all operations may be called from any thread.
#ifndef PZQUEUE_HOST_CORE_HOST_CORE_H_
#define PZQUEUE_HOST_CORE_HOST_CORE_H_

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host_call.h"
#include "hostapi/app_core.h"

namespace pzhost {

class HostCore : public IAPP_interface::IAppCore,
                 private IAPP_interface::IEventManager {
 public:
  // `observer` may be null; otherwise it must outlive the core.
  explicit HostCore(HostCallObserver* observer);
  ~HostCore();

  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  // IAppCore.
  uint32_t RegisterInterface(const pzplatform::WideChar* name,
                             void* object) override;
  int UnregisterInterface(uint32_t cookie) override;
  int GetInterface(const pzplatform::WideChar* name, void** object) override;

  // Whether GetInterface finds "core_eventmagr" (true at first).
  void SetEventManagerAvailable(bool available);

  // Makes the next RegisterInterface throw std::bad_alloc where it stores
  // the registration, as a failed allocation there would; nothing is
  // registered or reported by that call. Later calls succeed.
  void FailNextRegisterInterface();

  // The object registered most recently under `name` (UTF-8) that is still
  // registered, or null.
  void* FindInterface(const std::string& name) const;

  // The number of live registrations under `name`.
  int RegistrationCount(const std::string& name) const;

  // The handlers added to the event manager and not removed, with their
  // categories, oldest first.
  std::vector<std::pair<int, IAPP_interface::IEventHandler*>> handlers() const;

  // Forgets every registered interface and every handler without calling
  // any of them, as a host does once the plug-in that made them has been
  // shut down: whatever it left behind points into objects that are gone.
  // Cookies go on counting from where they were.
  void ForgetRegistrations();

 private:
  // IEventManager.
  int AddHandler(int category, IAPP_interface::IEventHandler* handler) override;
  int RemoveHandler(IAPP_interface::IEventHandler* handler) override;

  void Report(const HostCall& call) const;

  HostCallObserver* const observer_;

  mutable std::mutex mutex_;
  bool event_manager_available_ = true;  // guarded by mutex_
  bool fail_next_register_ = false;      // guarded by mutex_
  uint32_t last_cookie_ = 0;             // guarded by mutex_
  struct Registration {
    std::string name;
    void* object;
  };
  std::map<uint32_t, Registration> registrations_;  // guarded by mutex_
  std::vector<std::pair<int, IAPP_interface::IEventHandler*>>
      handlers_;  // guarded by mutex_
};

}  // namespace pzhost

#endif  // PZQUEUE_HOST_CORE_HOST_CORE_H_
