// Test-only failure of the platform calls that can fail.
//
// A test program makes a platform call fail by defining and exporting
//
//   extern "C" PZ_EXPORT int PzPlatformTestFault(int fault_point);
//
// in its own executable (on Linux it must be linked with ENABLE_EXPORTS).
// Before each call that can fail, the platform layer looks this function up
// in the main program and, when it exists and returns non-zero for the
// call's fault point, fails the call as the operating system would. A host
// that defines no such function is never affected.
#ifndef PZQUEUE_PLATFORM_TEST_FAULTS_H_
#define PZQUEUE_PLATFORM_TEST_FAULTS_H_

namespace pzplatform {

enum FaultPoint : int {
  kFaultCreateEvent = 1,
  kFaultStartThread = 2,
};

// True when the main program asks for the call at `point` to fail.
bool TestFaultRequested(FaultPoint point);

}  // namespace pzplatform

extern "C" {
using PzPlatformTestFaultFunction = int (*)(int fault_point);
}

#endif  // PZQUEUE_PLATFORM_TEST_FAULTS_H_
