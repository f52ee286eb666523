// The plug-in's two exports, by their plain C names. A host loads the
// library, looks both up, calls Dll_Startup with its core, and calls
// Dll_Shutdown before it unloads the library. Both run on the host thread
// that loads and unloads the plug-in, never at the same time, and return 0.
#ifndef PZQUEUE_PZQUEUE_EXPORTS_H_
#define PZQUEUE_PZQUEUE_EXPORTS_H_

#include "hostapi/app_core.h"

extern "C" {
using DllStartupFunction = int (*)(IAPP_interface::IAppCore* core);
using DllShutdownFunction = int (*)();
}

inline constexpr char kDllStartupName[] = "Dll_Startup";
inline constexpr char kDllShutdownName[] = "Dll_Shutdown";

#endif  // PZQUEUE_PZQUEUE_EXPORTS_H_
