#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "platform/critical_section.h"

namespace pzplatform {
namespace {

CRITICAL_SECTION* Native(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "storage");
  static_assert(alignof(CRITICAL_SECTION) <= 8, "alignment");
  // Since Windows Vista InitializeCriticalSection cannot fail: the event it
  // may need under contention is made on demand by the system, which
  // handles the lack of memory itself.
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection() { DeleteCriticalSection(Native(storage_)); }

// A critical section is recursive: its owner may enter it again, and it is
// free once that thread has left it as often as it entered.
void CriticalSection::Enter() { EnterCriticalSection(Native(storage_)); }

void CriticalSection::Leave() { LeaveCriticalSection(Native(storage_)); }

}  // namespace pzplatform
