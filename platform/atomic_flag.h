// Atomic access to a one-byte flag that a structure of the host's declares
// as a plain byte, so that std::atomic cannot be used on it. Any thread.
// The flag must be naturally aligned (a byte always is).
#ifndef PZQUEUE_PLATFORM_ATOMIC_FLAG_H_
#define PZQUEUE_PLATFORM_ATOMIC_FLAG_H_

namespace pzplatform {

// Reads *flag; every write made before the matching StoreFlagRelease is
// visible after a load that sees its value.
inline unsigned char LoadFlagAcquire(const unsigned char* flag) {
  return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

// Writes *flag, publishing every write made before it.
inline void StoreFlagRelease(unsigned char* flag, unsigned char value) {
  __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_ATOMIC_FLAG_H_
