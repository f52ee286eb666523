// A shared library that a host cannot use as the plug-in: it exports a
// function, but not the two that a plug-in must have. Built with
// NOT_A_PLUGIN_HAS_STARTUP it exports Dll_Startup alone.
#include "platform/export.h"

extern "C" PZ_EXPORT int NotAPlugin() { return 0; }

#if defined(NOT_A_PLUGIN_HAS_STARTUP)
extern "C" PZ_EXPORT int Dll_Startup(void*) { return 0; }
#endif
