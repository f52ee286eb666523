#include "host/plugin_library.h"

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
  return pzplatform::ExecutableDirectory() +
         pzplatform::SharedLibraryFileName("pzqueue");
}

PluginLibrary::~PluginLibrary() { pzplatform::UnloadSharedLibrary(library_); }

}  // namespace pzhost
