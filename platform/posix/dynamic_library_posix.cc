/*
 * Wraps the dl functions: dlopen's handle goes out as an opaque LibraryHandle, and the other calls
 * hand it back to dlsym or dlclose.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "platform/dynamic_library.h"

namespace pzplatform {

LibraryHandle LoadSharedLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW resolves undefined symbols here, so a missing function fails the load instead of a
  // later call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "cannot be loaded";
  }
  return static_cast<LibraryHandle>(library);
}

void* FindExport(LibraryHandle library, const char* name) {
  if (library == nullptr) return nullptr;
  return dlsym(library, name);
}

void UnloadSharedLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

std::string SharedLibraryFileName(const std::string& base) {
  return "lib" + base + ".so";
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "./";
  std::string full(path, static_cast<size_t>(length));
  // Keeps the slash, so a file name can be appended directly: /opt/app/tool gives /opt/app/.
  return full.substr(0, full.rfind('/') + 1);
}

}  // namespace pzplatform
