// The process's command line and standard streams as the programs need them,
// with one implementation per platform (console_posix.cc,
// console_windows.cc).
#pragma once

#include <chrono>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace lifecycle {

// The command-line arguments after the program's name, as UTF-8 (on Windows
// taken from the UTF-16 command line, not the ANSI argv).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Makes the standard streams carry bytes exactly as written (no line feed
// becomes CR LF) and, where there is a console, show and read UTF-8: where
// standard output or error is a console, std::cout or std::cerr and
// std::clog write UTF-16 to it (whole characters, a line at a time, and
// before standardInput() reads); into pipes and files the bytes go
// unchanged. Settings of the console that it changes are put back when the
// process exits: returning from main, exit(), or a console event that ends
// the process.
void prepareStandardStreams();

// Makes a write to a closed pipe or socket fail (EPIPE) instead of ending
// the process, so that a watcher whose standard output is gone (`run | head
// -c1`) keeps working and logging to its file. POSIX: SIGPIPE is ignored
// (programs this process starts get the default back, base::RunProcess);
// Windows raises no signal for it, nothing to do.
void keepRunningOnClosedOutput();

// Puts back what prepareStandardStreams changed in the console; does nothing
// when nothing was changed or it was put back already. For exits that skip
// the exit handlers (the fatal-failure report).
void restoreConsole();

// Standard input for reading text: where standard input is a console on
// Windows, a stream that reads what is typed as UTF-16 and gives it as UTF-8
// (CR LF as LF); otherwise std::cin, bytes as they come.
std::istream& standardInput();

// Set to "1" in the environment of a console program whose console window
// closes with it (the icon's "Neu koppeln …"): the program then waits for a
// key before it ends, so that the player can read how it went.
inline constexpr std::string_view kKeepConsoleOpenVar = "AMBERVALE_KEEP_CONSOLE_OPEN";

// Waits until a key is pressed in the console of standard input, for at
// most `limit`; keys typed before the call do not count. False at once
// where standard input is no console (on POSIX always: a caller reads a line
// instead).
bool WaitForKeyPress(std::chrono::milliseconds limit);

}  // namespace lifecycle
