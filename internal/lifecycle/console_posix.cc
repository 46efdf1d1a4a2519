#include <signal.h>

#include <iostream>

#include "internal/lifecycle/console.h"

namespace lifecycle {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// POSIX streams pass bytes through unchanged and terminals take UTF-8 as they
// are configured; nothing to set or put back.
void prepareStandardStreams() {}

void keepRunningOnClosedOutput() { ::signal(SIGPIPE, SIG_IGN); }

void restoreConsole() {}

std::istream& standardInput() { return std::cin; }

bool WaitForKeyPress(std::chrono::milliseconds /*limit*/) { return false; }

}  // namespace lifecycle
