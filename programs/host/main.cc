// pzqueue-host: loads the plug-in and plays its whole host, driven by a
// session script, printing everything that the plug-in does.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host_program/host_program.h"
#include "platform/program_io.h"

int main(int argc, char** argv) {
  pzplatform::UseBinaryStandardStreams();
  std::vector<std::string> args(argv + 1, argv + argc);
  pzhostprogram::ProgramStreams streams;
  streams.in = &std::cin;
  streams.in_is_terminal = pzplatform::StandardInputIsTerminal();
  streams.out = stdout;
  streams.err = stderr;
  return pzhostprogram::RunHostProgram(args, streams);
}
