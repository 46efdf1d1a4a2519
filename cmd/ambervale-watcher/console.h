// The process's command line and standard streams as the programs need them,
// with one implementation per platform (console_posix.cc,
// console_windows.cc).
#pragma once

#include <string>
#include <vector>

namespace app {

// The command-line arguments after the program's name, as UTF-8 (on Windows
// taken from the UTF-16 command line, not the ANSI argv).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Makes the standard streams carry bytes exactly as written (no line feed
// becomes CR LF) and, where there is a console, show and read UTF-8.
void prepareStandardStreams();

}  // namespace app
