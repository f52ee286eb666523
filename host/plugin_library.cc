#include "host/plugin_library.h"

#ifdef PZQUEUE_INSTALLED_PLUGIN_DIR
#include <filesystem>
#include <system_error>
#endif

namespace pzhost {

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path,
                                                   std::string* error) {
  std::string reason;
  pzplatform::LibraryHandle library =
      pzplatform::LoadSharedLibrary(path, &reason);
  if (library == nullptr) {
    *error = "cannot load the plug-in " + path + ": " + reason;
    return nullptr;
  }
  auto startup = reinterpret_cast<DllStartupFunction>(
      pzplatform::FindExport(library, kDllStartupName));
  auto shutdown = reinterpret_cast<DllShutdownFunction>(
      pzplatform::FindExport(library, kDllShutdownName));
  if (startup == nullptr || shutdown == nullptr) {
    std::string missing;
    if (startup == nullptr && shutdown == nullptr) {
      missing = std::string("the exports ") + kDllStartupName + " and " +
                kDllShutdownName;
    } else {
      missing = std::string("the export ") +
                (startup == nullptr ? kDllStartupName : kDllShutdownName);
    }
    *error = "the library " + path + " is no plug-in: it lacks " + missing;
    pzplatform::UnloadSharedLibrary(library);
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(
      new PluginLibrary(library, startup, shutdown));
}

std::string PluginLibrary::DefaultPath() {
  const std::string folder = pzplatform::ExecutableDirectory();
  const std::string name = pzplatform::SharedLibraryFileName("pzqueue");
#ifdef PZQUEUE_INSTALLED_PLUGIN_DIR
  // An installed program has no plug-in beside it: that one sits in the
  // plug-in folder under the libdir, named relative to the program's folder
  // so that the installed tree may be moved (a --prefix, a DESTDIR, an
  // unpacked package).
  std::error_code error;
  if (!std::filesystem::exists(folder + name, error)) {
    return folder + PZQUEUE_INSTALLED_PLUGIN_DIR + name;
  }
#endif
  return folder + name;
}

PluginLibrary::~PluginLibrary() { pzplatform::UnloadSharedLibrary(library_); }

}  // namespace pzhost
