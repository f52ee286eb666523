// The plug-in as a host holds it: a shared library loaded by path, with its
// two exports looked up.
//
// Thread safety: Load and the destructor run on the host thread that starts
// and stops the plug-in; the exports are called as pzqueue/exports.h says.
#ifndef PZQUEUE_HOST_PLUGIN_LIBRARY_H_
#define PZQUEUE_HOST_PLUGIN_LIBRARY_H_

#include <memory>
#include <string>

#include "platform/dynamic_library.h"
#include "pzqueue/exports.h"

namespace pzhost {

class PluginLibrary {
 public:
  // Loads the library at `path` and finds Dll_Startup and Dll_Shutdown.
  // Returns null, with a message for a person in *error, when the library
  // cannot be loaded or lacks an export (then it is unloaded again).
  static std::unique_ptr<PluginLibrary> Load(const std::string& path,
                                             std::string* error);

  // The plug-in built beside the running program; where there is none and
  // the build names the installed plug-in folder (Linux:
  // PZQUEUE_INSTALLED_PLUGIN_DIR, relative to the program's folder, such as
  // "../lib/x86_64-linux-gnu/pzqueue/"), the one in that folder.
  static std::string DefaultPath();

  // Unloads the library. The caller must have stopped the plug-in first.
  ~PluginLibrary();

  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Calls the exports.
  int Startup(IAPP_interface::IAppCore* core) const { return startup_(core); }
  int Shutdown() const { return shutdown_(); }

 private:
  PluginLibrary(pzplatform::LibraryHandle library, DllStartupFunction startup,
                DllShutdownFunction shutdown)
      : library_(library), startup_(startup), shutdown_(shutdown) {}

  pzplatform::LibraryHandle const library_;
  DllStartupFunction const startup_;
  DllShutdownFunction const shutdown_;
};

}  // namespace pzhost

#endif  // PZQUEUE_HOST_PLUGIN_LIBRARY_H_
