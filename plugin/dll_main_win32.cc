// The plug-in's load-time entry point on Windows.
//
// It does nothing of the plug-in's own: the loader calls it under its own
// lock, where starting threads, loading libraries or calling into the host
// could deadlock, so all plug-in work begins in Dll_Startup. Thread
// notifications stay on, because the statically linked C++ runtime uses
// them for its per-thread state.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/,
                               LPVOID /*reserved*/) {
  return TRUE;
}
