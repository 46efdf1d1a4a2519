// Processes on Linux: fork and execve, with every descriptor the child gets
// made in the parent beforehand (between fork and exec only
// async-signal-safe calls are allowed). A close-on-exec pipe carries a failed
// exec's errno back, so that a program that cannot run is an error rather
// than an exit code. The child is waited for through a pidfd, which poll can
// watch with a time limit.
//
// A child's output ends when the child does, even when something it started
// still holds the pipe: once the child has exited, its pipes are read until
// nothing came for a short while (what the child wrote is in the pipe before
// its end is signalled), and then let go.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "internal/base/process.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Milliseconds left until `deadline` for poll.
int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// How long a child's pipes are still read after it has exited: until
// nothing came for kQuietAfterExit, and never longer than kReadAfterExit.
constexpr auto kQuietAfterExit = std::chrono::milliseconds(200);
constexpr auto kReadAfterExit = std::chrono::seconds(2);

// When reading stops for a child that exited at `exited` and last wrote at
// `last_data`.
Clock::time_point EndOfReading(Clock::time_point exited, std::optional<Clock::time_point> lastData) {
  return std::min(std::max(exited, lastData.value_or(exited)) + kQuietAfterExit, exited + kReadAfterExit);
}

// A bare name is looked up in the directories of PATH (empty entries, which
// would mean the current directory, are skipped); anything with a slash is
// used as it is.
[[nodiscard]] Result<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!program.empty() && !dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::unexpected(
      Error::WithCause(fmt::format("exec: \"{}\": executable file not found in $PATH", program),
                       Error::FromErrorCode(std::make_error_code(std::errc::no_such_file_or_directory))));
}

// The parent's environment with `overrides` ("NAME=value") replacing entries
// of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& o : overrides) {
    const std::string name = o.substr(0, o.find('=') + 1);
    std::erase_if(entries, [&](const std::string& s) { return s.starts_with(name); });
    entries.push_back(o);
  }
  return entries;
}

// The program's argument list: its name as given, then `args`.
std::vector<std::string> ArgumentList(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> list;
  list.push_back(program);
  list.insert(list.end(), args.begin(), args.end());
  return list;
}

// The strings as execve takes them, ending with a null pointer; valid while
// `strings` is unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[nodiscard]] Status MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe"));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return Ok();
}

// How one of the child's standard streams is connected.
enum class Stream { kPipe, kNull, kParent, kStdout };

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in;   // write end of the child's standard input (kPipe)
  UniqueFd out;  // read end of its standard output (kPipe)
  UniqueFd err;  // read end of its standard error (kPipe)
};

// The errno that a child which could not run its program sent on the
// close-on-exec pipe `read_end` (whose write ends are all the child's now);
// nullopt once the pipe has ended without one, that is when the program runs.
std::optional<int> ExecErrno(const UniqueFd& readEnd) {
  int execErrno = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  if (n != sizeof execErrno) return std::nullopt;
  return execErrno;
}

// In the child: makes `fd` its descriptor `target`, without close-on-exec.
void Install(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

[[nodiscard]] Result<Spawned> Spawn(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, Stream in, Stream out, Stream err,
                                    bool endWithThread) {
  ASSIGN_OR_RETURN(std::string path, FindProgram(program));
  Spawned s;
  UniqueFd childIn, childOut, childErr, null;
  if (in == Stream::kPipe) RETURN_IF_ERROR(MakePipe(childIn, s.in));
  if (out == Stream::kPipe) RETURN_IF_ERROR(MakePipe(s.out, childOut));
  if (err == Stream::kPipe) RETURN_IF_ERROR(MakePipe(s.err, childErr));
  if (in == Stream::kNull || out == Stream::kNull || err == Stream::kNull) {
    null.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected(SystemError("open /dev/null"));
  }
  UniqueFd execErrorRead, execErrorWrite;
  RETURN_IF_ERROR(MakePipe(execErrorRead, execErrorWrite));

  std::vector<std::string> argStrings = ArgumentList(program, args);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp = Pointers(envStrings);
  auto fdFor = [&](Stream how, int pipeFd, int own) {
    switch (how) {
      case Stream::kPipe:
        return pipeFd;
      case Stream::kNull:
        return null.get();
      case Stream::kStdout:
        return childOut.get();
      case Stream::kParent:
        break;
    }
    return own;
  };
  const int inFd = fdFor(in, childIn.get(), 0);
  const int outFd = fdFor(out, childOut.get(), 1);
  const int errFd = fdFor(err, childErr.get(), 2);

  const pid_t parent = ::getpid();
  s.pid = ::fork();
  if (s.pid < 0) return std::unexpected(SystemError("fork"));
  if (s.pid == 0) {
    if (endWithThread) {
      // The child ends with its starter, even when that crashes, so that no
      // server outlives its test (and holds the test runner's output pipe).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    // A starter that ignores SIGPIPE (keepRunningOnClosedOutput) does not
    // pass that on: the program gets the default, which exec keeps.
    ::signal(SIGPIPE, SIG_DFL);
    // Standard output first: standard error may be a copy of it.
    if (outFd != 1) Install(outFd, 1);
    if (errFd != 2) Install(errFd, 2);
    if (inFd != 0) Install(inFd, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(execErrorWrite.get(), &e, sizeof e);
    ::_exit(127);
  }
  // The parent's copies of the child's ends go away, so that reads end when
  // the child's copies close.
  execErrorWrite.Reset();
  childIn.Reset();
  childOut.Reset();
  childErr.Reset();
  if (const std::optional<int> execErrno = ExecErrno(execErrorRead)) {
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SystemError(fmt::format("exec: {}", program), ErrnoCode(*execErrno)));
  }
  s.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
  if (!s.pidfd) {
    const std::error_code e = LastSystemError();
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SystemError("pidfd_open", e));
  }
  return s;
}

// Reaps a child that has ended (or is about to, after SIGKILL).
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCode(status);
}

// Waits until the pidfd reports the child's end or the deadline passes.
bool WaitEnded(int pidfd, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{pidfd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Writes to a pipe whose reader may have gone: SIGPIPE is held back for the
// call (and a pending one taken away), so the write fails with EPIPE instead
// of ending this process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, size);
  const int e = errno;
  if (n < 0 && e == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

[[nodiscard]] Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                               const ProcessOptions& options) {
  ASSIGN_OR_RETURN(Spawned s, Spawn(program, args, options.env, Stream::kPipe, Stream::kPipe,
                                    options.mergeStderr ? Stream::kStdout : Stream::kPipe,
                                    /*end_with_thread=*/false));
  const auto deadline = Clock::now() + options.timeLimit;

  ProcessResult result;
  std::string_view toWrite = options.stdinData;
  if (toWrite.empty()) {
    s.in.Reset();
  } else {
    ::fcntl(s.in.get(), F_SETFL, O_NONBLOCK);
  }
  bool timedOut = false;
  std::optional<Clock::time_point> exited, lastData;
  while (s.out || s.err || s.in) {
    pollfd fds[4];
    UniqueFd* owners[4];
    int n = 0;
    for (UniqueFd* fd : {&s.out, &s.err, &s.in, &s.pidfd}) {
      if (!*fd || (fd == &s.pidfd && exited)) continue;
      owners[n] = fd;
      fds[n++] = {fd->get(), static_cast<short>(fd == &s.in ? POLLOUT : POLLIN), 0};
    }
    int timeout = PollTimeout(deadline);
    if (exited) timeout = std::min(timeout, PollTimeout(EndOfReading(*exited, lastData)));
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("poll"));
    }
    if (ready == 0) {
      // After the child's end: what still holds its pipes is not the child.
      if (!exited) timedOut = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &s.pidfd) {
        exited = Clock::now();
        s.in.Reset();  // nobody left to read it
        continue;
      }
      if (&fd == &s.in) {
        const ssize_t w = WriteNoSigpipe(fd.get(), toWrite.data(), toWrite.size());
        if (w > 0) toWrite.remove_prefix(static_cast<size_t>(w));
        // A child that stopped reading does not want the rest.
        if (toWrite.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) fd.Reset();
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        (&fd == &s.out ? result.out : result.err).append(buf, static_cast<size_t>(r));
        lastData = Clock::now();
      } else if (r == 0 || errno != EINTR) {
        fd.Reset();
      }
    }
  }
  if (!timedOut && !WaitEnded(s.pidfd.get(), deadline)) timedOut = true;
  if (timedOut) {
    ::kill(s.pid, SIGKILL);
    Reap(s.pid);
    return std::unexpected(
        Error::WithCause(fmt::format("{}: did not end within {}; killed", program, FormatDuration(options.timeLimit)),
                         ErrProcessTimedOut()));
  }
  result.exitCode = Reap(s.pid);
  return result;
}

struct ChildProcess::State {
  std::string program;
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd pidfd;
  std::string buffered;
  std::optional<int> exitCode;
  // When the child was seen to have exited, and when output last came.
  std::optional<Clock::time_point> exited, lastData;
};

[[nodiscard]] Result<int> RunInConsole(const std::string& program, const std::vector<std::string>& args,
                                       Duration timeLimit, const std::vector<std::string>& env) {
  ASSIGN_OR_RETURN(Spawned s, Spawn(program, args, env, Stream::kParent, Stream::kParent, Stream::kParent,
                                    /*end_with_thread=*/false));
  if (!WaitEnded(s.pidfd.get(), Clock::now() + timeLimit)) {
    ::kill(s.pid, SIGKILL);
    (void)Reap(s.pid);
    return std::unexpected(Wrapf(ErrProcessTimedOut(), "{}", program));
  }
  return Reap(s.pid);
}

// The program runs in a grandchild: the child only makes a session of its
// own and starts it, and ends at once, so that it is reaped here and the
// program, no child of this process, is reaped by the system when it ends.
[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string path, FindProgram(program));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::unexpected(SystemError("open /dev/null"));
  UniqueFd execErrorRead, execErrorWrite;
  RETURN_IF_ERROR(MakePipe(execErrorRead, execErrorWrite));
  std::vector<std::string> argStrings = ArgumentList(program, args);
  std::vector<char*> argv = Pointers(argStrings);

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(SystemError("fork"));
  if (child == 0) {
    // No controlling terminal, and no signal for this process's group (a
    // Ctrl+C in its terminal) reaches the program.
    ::setsid();
    const pid_t grandchild = ::_Fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int e = errno;
        (void)!::write(execErrorWrite.get(), &e, sizeof e);
      }
      ::_exit(0);
    }
    ::signal(SIGPIPE, SIG_DFL);  // as in Spawn
    Install(null.get(), 0);
    Install(null.get(), 1);
    Install(null.get(), 2);
    // Whatever else this process has open stays here (the pipe for exec's
    // errno is close-on-exec already), and the program starts with no
    // signal blocked.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    const int e = errno;
    (void)!::write(execErrorWrite.get(), &e, sizeof e);
    ::_exit(127);
  }
  execErrorWrite.Reset();
  const std::optional<int> execErrno = ExecErrno(execErrorRead);
  (void)Reap(child);
  if (execErrno) return std::unexpected(SystemError(fmt::format("exec: {}", program), ErrnoCode(*execErrno)));
  return Ok();
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  ASSIGN_OR_RETURN(Spawned s, Spawn(program, args, env, Stream::kParent, Stream::kPipe, Stream::kParent,
                                    /*end_with_thread=*/true));
  auto state = std::make_unique<State>();
  state->program = program;
  state->pid = s.pid;
  state->out = std::move(s.out);
  state->pidfd = std::move(s.pidfd);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  if (!state_->exitCode) (void)Stop(SIGTERM, std::chrono::seconds(10));
}

int ChildProcess::pid() const { return state_->pid; }

Result<std::string> ChildProcess::WaitForLine(std::string_view prefix, Duration limit) {
  const auto deadline = Clock::now() + limit;
  State& st = *state_;
  std::string& buffered = st.buffered;
  for (;;) {
    size_t nl;
    while ((nl = buffered.find('\n')) != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    if (!st.out) {
      return std::unexpected(
          Errorf("{} (process {}): output ended before a line starting with \"{}\"", st.program, st.pid, prefix));
    }
    pollfd fds[2] = {{st.out.get(), POLLIN, 0}, {st.pidfd.get(), POLLIN, 0}};
    const int n = st.exited || st.exitCode ? 1 : 2;
    int timeout = PollTimeout(deadline);
    if (st.exited) timeout = std::min(timeout, PollTimeout(EndOfReading(*st.exited, st.lastData)));
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (st.exited && Clock::now() < deadline) {
        st.out.Reset();  // the child is gone; whatever holds the pipe is not it
        continue;
      }
      return std::unexpected(Errorf("{} (process {}): no output line starting with \"{}\" within {}", st.program,
                                    st.pid, prefix, FormatDuration(limit)));
    }
    if (n == 2 && fds[1].revents != 0) st.exited = Clock::now();
    if (fds[0].revents == 0) continue;
    char buf[4096];
    const ssize_t r = ::read(st.out.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      st.out.Reset();
      continue;
    }
    buffered.append(buf, static_cast<size_t>(r));
    st.lastData = Clock::now();
  }
}

Result<int> ChildProcess::Stop(int signal, Duration limit) {
  if (state_->exitCode) return *state_->exitCode;
  ::kill(state_->pid, signal);
  const bool ended = WaitEnded(state_->pidfd.get(), Clock::now() + limit);
  if (!ended) ::kill(state_->pid, SIGKILL);
  state_->exitCode = Reap(state_->pid);
  if (!ended) {
    return std::unexpected(Errorf("{} (process {}): did not end within {} of signal {}; killed", state_->program,
                                  state_->pid, FormatDuration(limit), signal));
  }
  return *state_->exitCode;
}

[[nodiscard]] Result<std::vector<std::string>> RunningExecutables() {
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::unexpected(SystemError("list /proc", ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code linkErr;
    // A process that ended meanwhile or that this user may not look into.
    const std::filesystem::path exe = std::filesystem::read_symlink(it->path() / "exe", linkErr);
    if (!linkErr) found.push_back(exe.string());
  }
  if (ec) return std::unexpected(SystemError("list /proc", ec));
  return found;
}

}  // namespace base
