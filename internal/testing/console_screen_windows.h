// What a program shows in a console window, read back from the console's
// screen: output that reaches a console is tested as the player sees it, not
// as the bytes a pipe would carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/testing.h"

namespace testing_util {

// Runs `program` with `args` on a console of its own as a console window has
// it: standard input, output and error on the console, code pages 850 (a
// German Windows' default), a screen 300 columns wide. `typed` ("\n" is
// Enter) is typed into the console first. `out` is what the console's screen
// shows afterwards: each row up to the cursor's without trailing blanks, each
// ending with "\n"; `exitCode` is the program's, `err` says what failed when
// the console could not be set up (exit code -1).
ProgramResult RunInConsoleWindow(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::string_view typed = {});

}  // namespace testing_util
