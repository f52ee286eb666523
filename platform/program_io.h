// The standard streams and script files of a command-line program, the same
// bytes on every platform.
#ifndef PZQUEUE_PLATFORM_PROGRAM_IO_H_
#define PZQUEUE_PLATFORM_PROGRAM_IO_H_

#include <string>

namespace pzplatform {

// Puts standard input, output and error in binary mode, so that "\n" is
// written and read as one byte, never as "\r\n". Call once at the start of
// main, before anything is read or written.
void UseBinaryStandardStreams();

// True when standard input is a terminal (a person typing).
bool StandardInputIsTerminal();

// Reads the whole file at `path` (UTF-8) into *contents, byte for byte.
// Returns false and fills *error with the system's reason when it cannot.
bool ReadWholeFile(const std::string& path, std::string* contents,
                   std::string* error);

// The system's text for the errno value `error_number`, as strerror gives
// it. Unlike strerror, safe to call from any thread.
std::string ErrorText(int error_number);

}  // namespace pzplatform

#endif  // PZQUEUE_PLATFORM_PROGRAM_IO_H_
