/*
 * Runs one child program from start to end: fork and exec with standard output on a pipe, then
 * poll on that pipe for lines and on a pidfd for the child's end. The object that Start returns
 * owns the pipe's read end and the pidfd. Text read beyond a matched line stays in buffered_ for
 * the next WaitForLine. Stop reaps the child and sets exitCode_, which the destructor tests before
 * it stops anything.
 */
#include "internal/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace testing_util {

namespace {

// A deadline already past gives 0, because poll takes a negative timeout as no limit at all.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::string path = program.string();
  std::vector<std::string> argStrings = args;
  // These pointers refer into path and argStrings, which must stay unchanged until exec.
  std::vector<char*> argv{path.data()};
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(base::Errorf("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    // The child ends with the test program, even when that crashes, so that
    // no server outlives its test (and holds the test runner's output pipe).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before prctl took effect would send no signal; the changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // Both pipe ends close at exec, but the copy on descriptor 1 does not inherit O_CLOEXEC and
    // stays open.
    dup2(out[1], 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // With this copy open, the parent would never see the end of the output.
  close(out[1]);
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return std::unexpected(base::Errorf("pidfd_open: {}", std::strerror(err)));
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], pidFd));
  return child;
}

ChildProcess::~ChildProcess() {
  if (!exitCode_) (void)Stop(SIGTERM, std::chrono::seconds(10));
  if (outFd_ >= 0) close(outFd_);
  if (pidFd_ >= 0) close(pidFd_);
}

base::Result<std::string> ChildProcess::WaitForLine(std::string_view prefix, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl;
    // Lines that do not match are dropped. With "a\nready 80\nb" buffered and the prefix "ready ",
    // the result is "80" and "b" remains.
    while ((nl = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    pollfd pfd{outFd_, POLLIN, 0};
    int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      return std::unexpected(base::Errorf("no output line starting with \"{}\" within {}", prefix,
                                          base::FormatDuration(limit)));
    }
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(base::Errorf("output ended before a line starting with \"{}\"", prefix));
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<int> ChildProcess::Stop(int signal, base::Duration limit) {
  if (exitCode_) return *exitCode_;
  // The child is not reaped yet, so its pid still belongs to it even if it has already ended.
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (true) {
    pollfd pfd{pidFd_, POLLIN, 0};
    int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    ended = ready > 0;
    break;
  }
  // SIGKILL cannot be caught or ignored, so the wait below gets its status.
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = ExitCode(status);
  if (!ended) {
    return std::unexpected(base::Errorf("process {} did not end within {} of signal {}; killed", pid_,
                                        base::FormatDuration(limit), signal));
  }
  return *exitCode_;
}

}  // namespace testing_util
