// A long-running child program for tests, such as a local server: started
// with its standard output on a pipe, so that a test waits for the line in
// which the program says it is ready instead of sleeping, and stopped with a
// signal. Its standard error goes to the test's own. The child gets SIGTERM
// when the thread that started it ends (so also when the test program
// crashes). Linux only. One object belongs to one thread.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace testing_util {

class ChildProcess {
 public:
  // Starts program with args; the environment is the test's own.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);
  // Stops the child (SIGTERM, then SIGKILL) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output up to the next line that starts with prefix and
  // returns the rest of that line (without the line feed). Fails when the
  // output ends first or no such line arrives within the limit.
  base::Result<std::string> WaitForLine(std::string_view prefix,
                                        base::Duration limit = std::chrono::seconds(30));

  // Sends the signal and waits up to `limit` for the child to end; then
  // kills it and fails. Returns the exit code, or 128 + the signal's number
  // for a child ended by a signal. Later calls return the same result.
  base::Result<int> Stop(int signal, base::Duration limit = std::chrono::seconds(30));

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int outFd, int pidFd) : pid_(pid), outFd_(outFd), pidFd_(pidFd) {}

  pid_t pid_ = -1;
  int outFd_ = -1;
  int pidFd_ = -1;
  std::string buffered_;
  std::optional<int> exitCode_;
};

}  // namespace testing_util

#endif  // _WIN32
