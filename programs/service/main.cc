// pzqueue-service: see cli.h for the command line.
#include <iostream>
#include <string>

#include "service/daemon/cli.h"
#include "service/daemon/run.h"

// Calls HideProcessMemory, lets Prepare fill the command and the configuration, then hands over to
// the one function that the chosen mode needs, whose result becomes the exit status.
int main(int argc, char** argv) {
  std::string error;
  if (!pzservice::HideProcessMemory(&error)) {
    std::cerr << "pzqueue-service: " << error << "\n";
    return pzservice::kExitFailure;
  }
  pzservice::CommandLine command;
  pzservice::ServiceConfig config;
  int status =
      pzservice::Prepare(argc, argv, &command, &config, std::cout, std::cerr);
  // Help and version end here even when the status is kExitOk.
  if (status != pzservice::kExitOk || command.mode == pzservice::Mode::kHelp ||
      command.mode == pzservice::Mode::kVersion) {
    return status;
  }
  switch (command.mode) {
    case pzservice::Mode::kCheck:
      return pzservice::RunCheck(config, std::cout, std::cerr);
    case pzservice::Mode::kPrintQueues:
      return pzservice::PrintQueues(config, std::cout, std::cerr);
    // Of these three modes only kRun gets this far; the others returned above.
    case pzservice::Mode::kRun:
    case pzservice::Mode::kHelp:
    case pzservice::Mode::kVersion:
      break;
  }
  return pzservice::RunService(config, command.config_path);
}
