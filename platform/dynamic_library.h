// Loading a shared library by path and looking up its exports, as a host
// loads a plug-in.
#ifndef PZQUEUE_PLATFORM_DYNAMIC_LIBRARY_H_
#define PZQUEUE_PLATFORM_DYNAMIC_LIBRARY_H_

#include <string>

namespace pzplatform {

struct LibraryObject;
using LibraryHandle = LibraryObject*;

// Loads the library at `path` (UTF-8). Returns null and fills *error with
// the system's reason when it cannot be loaded.
LibraryHandle LoadSharedLibrary(const std::string& path, std::string* error);

// The address of the export `name`, or null when the library has none.
void* FindExport(LibraryHandle library, const char* name);

// Unloads a library. A null handle is ignored.
void UnloadSharedLibrary(LibraryHandle library);

// The file name of a shared library called `base` on this platform:
// "libbase.so" or "base.dll".
std::string SharedLibraryFileName(const std::string& base);

// The folder of the running program, with a trailing separator.
std::string ExecutableDirectory();

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_DYNAMIC_LIBRARY_H_
