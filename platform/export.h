// Symbol visibility for the shared libraries of this project.
//
// Every library is built with hidden visibility; only what is marked here
// leaves it. PZ_EXPORT marks a definition that a library gives to others,
// PZ_IMPORT the matching declaration seen by a user of that library.
#ifndef PZQUEUE_PLATFORM_EXPORT_H_
#define PZQUEUE_PLATFORM_EXPORT_H_

#if defined(_WIN32)
#define PZ_EXPORT __declspec(dllexport)
#define PZ_IMPORT __declspec(dllimport)
#else
#define PZ_EXPORT __attribute__((visibility("default")))
#define PZ_IMPORT __attribute__((visibility("default")))
#endif

#endif  // PZQUEUE_PLATFORM_EXPORT_H_
