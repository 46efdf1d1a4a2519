// Helpers shared by the test programs: temporary directories, whole-file
// reads and writes, result matchers and running a built program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"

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

// Reads a whole file; fails the current test when it cannot.
std::string ReadFile(const std::filesystem::path& path);
// Writes a whole file, creating parent directories; fails the test on error.
void WriteFile(const std::filesystem::path& path, std::string_view data);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

// Path of a program built next to the tests (taken from AMBERVALE_BUILD_DIR,
// which CTest sets, or the test program's own directory).
std::filesystem::path BuiltProgram(std::string_view name);

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a program with arguments and optional standard input, capturing its
// standard output and error. `env` entries ("NAME=value") are added to the
// environment of the child.
ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         std::string_view stdin_data = {},
                         const std::vector<std::string>& env = {});

// True when the test runs on Wine rather than on Windows (always false on
// other systems). For the few checks of Windows behaviour that Wine lacks.
bool RunningUnderWine();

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
