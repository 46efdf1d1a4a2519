// Starting other programs: RunProcess runs one to its end and captures what
// it prints; ChildProcess keeps one running (a local server in a test, say)
// while its standard output is read line by line; StartDetached starts one
// that runs on by itself. Used by the program (for system tools, and to
// start itself again) and by the tests (to run the built programs) alike.
//
// A program given as a bare name ("icacls") is looked up only in the
// directories of PATH, never in the current directory or (on Windows) the
// directory of the running program; a name with a directory part is used as
// it is. Arguments reach the child unchanged: on Windows they are quoted so
// that the C runtime's parser (and CommandLineToArgvW) gives them back. The
// child inherits nothing the process has open but its standard streams.
// Text is UTF-8. RunProcess is thread-safe; a ChildProcess belongs to one
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace base {

struct ProcessOptions {
  // "NAME=value" entries added to the environment the child inherits; each
  // replaces a variable of the same name (on Windows compared without regard
  // to case, as Windows does).
  std::vector<std::string> env;
  // Written to the child's standard input, which then ends (at once when
  // empty).
  std::string stdinData;
  // Standard error goes to the same pipe as standard output, so both are
  // captured in `out`, interleaved as the child wrote them.
  bool mergeStderr = false;
  // A child still running after this long is killed and RunProcess fails
  // with ErrProcessTimedOut. Nothing waits without a bound.
  Duration timeLimit = std::chrono::minutes(5);
};

struct ProcessResult {
  // The child's exit code; on POSIX, 128 + the signal's number for a child
  // ended by a signal.
  int exitCode = 0;
  std::string out;  // standard output, as written (no line-end translation)
  std::string err;  // standard error; empty with merge_stderr
};

// Runs `program` with `args` and waits for it, capturing its output until
// it has exited and its pipes have gone quiet (a process it left running
// may hold them longer; that one's output is not waited for; on Windows it
// is ended with the child, see ChildProcess). An error means the program
// could not be started ("exec: <program>: <cause>"; a bare name not found on
// PATH reads `exec: "<program>": executable file not found in $PATH`, with
// %PATH% on Windows) or did not end within the time limit; a non-zero exit
// code is reported in the result.
[[nodiscard]] Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                               const ProcessOptions& options = {});

// The error (recognised with Is) of a RunProcess whose child was killed at
// its time limit.
const Error& ErrProcessTimedOut();

// Runs `program` with `args` where the user can read and answer it, and
// waits for its exit code: on Windows in a console window of its own (also
// from a program without a console), elsewhere on this process's standard
// streams. `env` as in ProcessOptions. An error means it could not be
// started, or it was still running after time_limit and has been killed
// (ErrProcessTimedOut).
[[nodiscard]] Result<int> RunInConsole(const std::string& program, const std::vector<std::string>& args,
                                       Duration timeLimit, const std::vector<std::string>& env = {});

// Starts `program` with `args` and lets it run on its own: nothing waits for
// it, and it may outlive this process. It inherits none of this process's
// handles. On POSIX its standard streams are /dev/null, it runs in a session
// of its own and is no child of this process (so none is left to reap). On
// Windows it is started as CreateProcessW does by default: a console
// program shares this process's console, or gets a console window of its
// own when this process has none; and it stays in this process's job, if
// any. An error means it could
// not be started, as for RunProcess.
[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// The full paths of the executables of the processes running now, as far
// as this user may see them (a process it may not look into is left out):
// /proc/<pid>/exe on Linux, a Toolhelp32 snapshot and
// QueryFullProcessImageNameW on Windows. Nothing is done to them.
[[nodiscard]] Result<std::vector<std::string>> RunningExecutables();

// Of RunningExecutables, those whose path lies below dir (compared after
// CleanPath; letter case aside on Windows), sorted, each once.
[[nodiscard]] Result<std::vector<std::string>> RunningExecutablesUnder(const std::string& dir);

// Of executables (such as RunningExecutables gives), those whose path lies
// below dir, as RunningExecutablesUnder chooses them.
std::vector<std::string> ExecutablesUnder(const std::vector<std::string>& executables, const std::string& dir);

// A long-running child with its standard output on a pipe, so that a caller
// waits for the line in which it says it is ready instead of sleeping.
// Standard input and standard error are the parent's. On Linux the child
// gets SIGTERM when the thread that started it ends (so also when the parent
// crashes); on Windows the child and all it starts (its console host
// included) run in a job that is ended with the ChildProcess or with this
// process. No child outlives its starter by accident.
class ChildProcess {
 public:
  // Starts program with args; `env` as in ProcessOptions.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& env = {});
  // Stops the child (SIGTERM, then killed) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output up to the next line that starts with `prefix` and
  // returns the rest of that line (without the line end; a CR before the LF
  // is dropped too). Lines before it are skipped. Fails, naming the program
  // and its process id, when the output ends first (the child has exited
  // and its pipe has gone quiet) or no such line arrives within `limit`.
  [[nodiscard]] Result<std::string> WaitForLine(std::string_view prefix, Duration limit = std::chrono::seconds(30));

  // POSIX: sends `signal` and waits up to `limit` for the child to end; then
  // kills it and fails. Windows has no signals: the child is terminated at
  // once, with exit code 128 + signal. Returns the exit code as
  // ProcessResult::exit_code does; later calls return the same result.
  [[nodiscard]] Result<int> Stop(int signal, Duration limit = std::chrono::seconds(30));

  // The child's process id.
  int pid() const;

 private:
  struct State;  // per platform
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base
