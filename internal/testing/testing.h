// Helpers shared by the test programs: temporary directories, whole-file
// reads and writes, result matchers and running a built program.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace base {
class ChildProcess;
}

namespace testing_util {

// A fresh directory below the system's temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string Join(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable of this process (or removes it, for nullopt)
// while the object lives, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Reads a whole file; fails the current test when it cannot.
std::string ReadFile(const std::filesystem::path& path);
// Writes a whole file, creating parent directories; fails the test on error.
void WriteFile(const std::filesystem::path& path, std::string_view data);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);
// Looks every 20 ms, for up to `limit`, whether `path` exists (a file
// another process writes); true once it does.
bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::minutes(1));

// Path of a program built next to the tests (taken from AMBERVALE_BUILD_DIR,
// which CTest sets, or the test program's own directory).
std::filesystem::path BuiltProgram(std::string_view name);
// What the platform appends to a program's name (".exe" on Windows).
extern const std::string_view kProgramSuffix;

struct ProgramResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments and optional standard input through
// base::RunProcess, capturing its standard output and error (with CRLF line
// ends turned into LF, see ToLineFeeds). `env` entries ("NAME=value") are
// added to the environment of the child. A program that cannot be started
// fails the current test and gives exit code -1.
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         std::string_view stdinData = {}, const std::vector<std::string>& env = {});

// Reads a child's output until its log record (a line starting with "{")
// whose message is `msg`, such as a watcher's "watcher started"; an error when
// the output ends or stays silent first (ChildProcess::WaitForLine).
[[nodiscard]] base::Status WaitForRecord(base::ChildProcess& child, std::string_view msg);

// Text written by a child in the C runtime's text mode with the platform's
// line ends as LF: CRLF becomes LF on Windows; unchanged elsewhere.
std::string ToLineFeeds(std::string text);

// True when the test runs on Wine rather than on Windows (always false on
// other systems). For the few checks of Windows behaviour that Wine lacks.
bool RunningUnderWine();

// The running test program's own file.
std::filesystem::path ThisProgram();

// The environment entry that makes a test program started as a child (for
// example ThisProgram() through base::RunProcess) act out `role` before any
// test runs, and exit. Roles, with the child's further arguments:
//   args        prints each argument as "[arg]\n"
//   echo        copies standard input to standard output and to standard error
//   env NAME    prints the value of the environment variable NAME, or "<unset>"
//   exit N      exits with code N
//   lines       prints "a\nb\n" in text mode, and "c\n" on standard error
//   interleave  prints "out 1\n", "err 1\n" on standard error, "out 2\n"
//   ready TEXT  prints "starting\n" and "ready TEXT\n", then waits to be stopped
//   sleep       waits to be stopped
// Output is binary (no line-end translation) except for `lines`.
std::string ChildRole(std::string_view role);

// Makes the children that inherit this process's environment act out `role`
// (as ChildRole says) while the object lives, for starters that take no
// environment of their own (base::RunInConsole, base::StartDetached).
class ScopedChildRole : public ScopedEnv {
 public:
  explicit ScopedChildRole(std::string_view role);
};

// Defines a further role in one test program, for children that need code
// the testing library does not link (the program's own). Use at namespace
// scope in a test file:
//   const bool kHoldRole = testing_util::DefineChildRole("hold", [](const std::vector<std::string>& args) {...});
// When the program was started in that role, `act` runs at once (before any
// test) with the child's further arguments, with binary standard streams,
// and the process exits with its result. Returns whether it was that role.
bool DefineChildRole(std::string_view role, int (*act)(const std::vector<std::string>& args));

// The exact (UTF-8) arguments this program was started with, after its name.
std::vector<std::string> ProgramArguments();

// Standard input, output and error without line-end translation (Windows'
// text mode); a no-op elsewhere.
void SetBinaryStdio();

// Sets the environment variable of this process that the C runtime's getenv
// reads, or removes it for nullopt (ScopedEnv's platform step).
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace testing_util

// Matchers for base::Result / base::Status.
MATCHER(IsOk, "") {
  if (arg) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

MATCHER_P(IsErrorWith, substring, "") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message().find(substring) != std::string::npos;
}

MATCHER_P(IsError, message, "") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message() == message;
}

#define ASSERT_OK(expr) ASSERT_THAT((expr), IsOk())
#define EXPECT_OK(expr) EXPECT_THAT((expr), IsOk())
