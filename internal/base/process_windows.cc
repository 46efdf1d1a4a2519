// Processes on Windows: CreateProcessW with the child's standard streams on
// anonymous pipes. Each pipe is read (or written) on its own thread, which
// keeps a child that fills one pipe while the parent waits on another from
// deadlocking.
//
// A child's output does not always end when the child does: a child started
// without a window gets a console host of its own (conhost.exe, on Wine
// "conhost.exe --headless"), which inherits the child's standard handles and
// may live on, and so may anything the child started. So the readers never
// block on a read: they look at the pipe and take what is there, and once
// the child has exited they stop after a short quiet spell. Every child runs
// in a job object that kills what is left of it (the console host included)
// when the job's handle is closed: at the end of RunProcess, when a
// ChildProcess goes away, and when this process ends in any way.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cwctype>
#include <mutex>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for the Wait functions.
DWORD WaitTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1 << 30));
}

// A bare name (no directory part) is looked up only in the directories of
// PATH: the default search would also look in the program's and the current
// directory, where anyone who can drop a file would decide what runs.
[[nodiscard]] Result<std::wstring> FindProgram(const std::string& program) {
  if (program.find_first_of("/\\:") != std::string::npos) return Widen(program);
  const std::wstring searchPath = Widen(LookupEnv("PATH").value_or(""));
  std::wstring found(32768, L'\0');
  DWORD n = 0;
  if (!program.empty() && !searchPath.empty()) {
    n = SearchPathW(searchPath.c_str(), Widen(program).c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                    /*lpFilePart=*/nullptr);
  }
  if (n == 0 || n >= found.size()) {
    const auto code =
        n == 0 && !searchPath.empty() && !program.empty() ? LastSystemError() : WindowsError(ERROR_FILE_NOT_FOUND);
    return std::unexpected(Error::WithCause(fmt::format("exec: \"{}\": executable file not found in %PATH%", program),
                                            Error::FromErrorCode(code)));
  }
  found.resize(n);
  return found;
}

// Appends `arg` to a command line so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: quoted when it is empty or
// holds white space or quotes; backslashes doubled only where they precede a
// quote.
void AppendQuoted(std::wstring& cmdline, const std::wstring& arg) {
  if (!cmdline.empty()) cmdline += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmdline += arg;
    return;
  }
  cmdline += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    cmdline.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmdline += c;
  }
  cmdline.append(backslashes * 2, L'\\');
  cmdline += L'"';
}

std::wstring UpperName(const std::wstring& entry) {
  // Entries such as "=C:=C:\dir" start with '='; their name includes it.
  const size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The parent's environment with `overrides` ("NAME=value") replacing entries
// of the same name (compared without regard to case, as Windows does), as a
// sorted, double-NUL-terminated block.
std::wstring EnvironmentBlock(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& e : overrides) {
    std::wstring w = Widen(e);
    const std::wstring name = UpperName(w);
    std::erase_if(entries, [&](const std::wstring& s) { return UpperName(s) == name; });
    entries.push_back(std::move(w));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return UpperName(a) < UpperName(b); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose ends are not inheritable; the child's end is handed over
// explicitly through the attribute list.
[[nodiscard]] Status MakePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(SystemError("pipe"));
  readEnd.Reset(r);
  writeEnd.Reset(w);
  return Ok();
}

// A copy of one of this process's standard handles for a child, or the NUL
// device where there is none.
[[nodiscard]] Result<UniqueHandle> ParentStream(DWORD which, DWORD access) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle(copy);
  }
  UniqueHandle null(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, /*lpSecurityAttributes=*/nullptr,
                                OPEN_EXISTING, 0, /*hTemplateFile=*/nullptr));
  if (!null) return std::unexpected(SystemError("open NUL"));
  return null;
}

// Making the child's handles inheritable and creating the process happen
// under one lock, so that concurrent starts never hand their pipes to each
// other's children (which would keep those pipes open).
std::mutex spawn_mu;

// How one of the child's standard streams is connected.
enum class Stream { kPipe, kParent, kStdout };

// A job that ends every process in it when its last handle is closed. Where
// jobs are not to be had (an old Wine), children run without one.
UniqueHandle KillOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(/*lpJobAttributes=*/nullptr, /*lpName=*/nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return UniqueHandle();
  }
  return job;
}

struct Spawned {
  UniqueHandle job;  // may be empty
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle in;   // write end of the child's standard input (kPipe)
  UniqueHandle out;  // read end of its standard output (kPipe)
  UniqueHandle err;  // read end of its standard error (kPipe)
};

[[nodiscard]] Result<Spawned> Spawn(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, Stream in, Stream err) {
  ASSIGN_OR_RETURN(std::wstring app, FindProgram(program));
  Spawned s;
  UniqueHandle childIn, childOut, childErr;
  if (in == Stream::kPipe) {
    RETURN_IF_ERROR(MakePipe(childIn, s.in));
  } else {
    ASSIGN_OR_RETURN(childIn, ParentStream(STD_INPUT_HANDLE, GENERIC_READ));
  }
  RETURN_IF_ERROR(MakePipe(s.out, childOut));
  if (err == Stream::kPipe) {
    RETURN_IF_ERROR(MakePipe(s.err, childErr));
  } else if (err == Stream::kParent) {
    ASSIGN_OR_RETURN(childErr, ParentStream(STD_ERROR_HANDLE, GENERIC_WRITE));
  }
  HANDLE childErrHandle = err == Stream::kStdout ? childOut.get() : childErr.get();

  std::wstring cmdline;
  AppendQuoted(cmdline, app);
  for (const auto& a : args) AppendQuoted(cmdline, Widen(a));
  std::wstring envBlock = env.empty() ? std::wstring() : EnvironmentBlock(env);

  // The child inherits exactly its standard handles, nothing else this
  // process has open (each handle once in the list).
  HANDLE inherit[3] = {childIn.get(), childOut.get(), childErrHandle};
  const DWORD inheritCount = childErrHandle == childOut.get() ? 2 : 3;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return std::unexpected(SystemError("initialize process attributes"));
  }
  struct AttrsDeleter {
    LPPROC_THREAD_ATTRIBUTE_LIST attrs;
    ~AttrsDeleter() { DeleteProcThreadAttributeList(attrs); }
  } attrsDeleter{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return std::unexpected(SystemError("set inherited handles"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErrHandle;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  std::error_code createError;
  {
    std::lock_guard<std::mutex> lock(spawn_mu);
    for (DWORD i = 0; i < inheritCount; ++i) SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Wine now and then fails to start a process on a busy machine with
    // ERROR_INTERNAL_ERROR, having started nothing; such a start is retried.
    // The child starts suspended, so that it is in its job before it can
    // start anything (its console host included).
    for (int attempt = 0;; ++attempt) {
      created = CreateProcessW(
          app.c_str(), cmdline.data(), /*lpProcessAttributes=*/nullptr,
          /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE,
          CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          envBlock.empty() ? nullptr : envBlock.data(), /*lpCurrentDirectory=*/nullptr, &si.StartupInfo, &pi);
      if (created || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) break;
      Sleep(200);
    }
    if (!created) createError = LastSystemError();
    // The parent's copies of the child's ends go away now (or after a failed
    // start), so that reads end when the child's copies close.
    childIn.Reset();
    childOut.Reset();
    childErr.Reset();
  }
  if (!created) {
    return std::unexpected(SystemError(fmt::format("exec: {}", program), createError));
  }
  UniqueHandle thread(pi.hThread);
  s.process.Reset(pi.hProcess);
  s.pid = pi.dwProcessId;
  s.job = KillOnCloseJob();
  if (s.job && !AssignProcessToJobObject(s.job.get(), s.process.get())) s.job.Reset();
  ResumeThread(thread.get());
  return s;
}

// How long a pipe is still read after the child has exited: until nothing
// came for kQuietAfterExit, and never longer than kReadAfterExit. What the
// child wrote itself is in the pipe before its end is signalled; the wait is
// for a console host passing on the last of what went to the console.
constexpr auto kQuietAfterExit = std::chrono::milliseconds(200);
constexpr auto kReadAfterExit = std::chrono::seconds(2);
// How often an idle pipe is looked at.
constexpr DWORD kPollMillis = 10;

// Reads `pipe` and hands what arrives to `sink` until every writer has
// closed it or, once `process` has exited, as kQuietAfterExit says. A read
// is only made for bytes that are there, so it never blocks.
// `abandon`, when set, ends the reading at once.
template <typename Sink>
void ReadToEnd(HANDLE pipe, HANDLE process, const std::atomic<bool>& abandon, Sink sink) {
  char buf[65536];
  std::optional<Clock::time_point> exited, lastData;
  while (!abandon) {
    DWORD available = 0;
    // Fails with ERROR_BROKEN_PIPE once every writer has closed its end.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;
    if (available > 0) {
      DWORD n = 0;
      if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) return;
      sink(buf, static_cast<size_t>(n));
      lastData = Clock::now();
      if (!exited || *lastData - *exited < kReadAfterExit) continue;
      return;
    }
    if (exited) {
      const auto now = Clock::now();
      if (now - std::max(*exited, lastData.value_or(*exited)) >= kQuietAfterExit || now - *exited >= kReadAfterExit) {
        return;
      }
      Sleep(kPollMillis);
    } else if (WaitForSingleObject(process, kPollMillis) == WAIT_OBJECT_0) {
      exited = Clock::now();
    }
  }
}

[[nodiscard]] Result<int> ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(SystemError("exit code"));
  return static_cast<int>(code);
}

// Writes `data` to a child's standard input on a thread of its own, then
// closes the pipe. A write that waits on a full pipe whose reader is gone
// for good can be cancelled; the thread's state is shared, so that even a
// write that cannot be cancelled leaves nothing dangling.
class StdinWriter {
 public:
  StdinWriter(UniqueHandle pipe, std::string data) : shared_(std::make_shared<Shared>()) {
    shared_->pipe = std::move(pipe);
    shared_->data = std::move(data);
    thread_ = std::thread([shared = shared_] { shared->Run(); });
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->changed.wait(lock, [&] { return shared_->threadHandle || shared_->done; });
  }
  ~StdinWriter() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      {
        std::unique_lock<std::mutex> lock(shared_->mu);
        if (shared_->changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return shared_->done; })) break;
        // The child has exited by now: what it did not read is not wanted.
        if (shared_->threadHandle) CancelSynchronousIo(shared_->threadHandle.get());
      }
    }
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->done) {
      thread_.join();
    } else {
      thread_.detach();  // holds only the shared state
    }
  }
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    UniqueHandle threadHandle;  // guarded by mu
    bool done = false;          // guarded by mu
    UniqueHandle pipe;
    std::string data;

    void Run() {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      {
        std::lock_guard<std::mutex> lock(mu);
        threadHandle.Reset(self);
        if (self == nullptr) done = true;  // cannot be cancelled: write nothing
        changed.notify_all();
        if (done) return;
      }
      std::string_view rest = data;
      while (!rest.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
        DWORD n = 0;
        // Fails once the child has closed its end, or when cancelled.
        if (!::WriteFile(pipe.get(), rest.data(), chunk, &n, nullptr)) break;
        rest.remove_prefix(n);
      }
      pipe.Reset();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      changed.notify_all();
    }
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// How long a child that was terminated may take to end before it is given
// up on.
constexpr auto kTerminateWait = std::chrono::seconds(10);

}  // namespace

[[nodiscard]] Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                               const ProcessOptions& options) {
  ASSIGN_OR_RETURN(Spawned s, Spawn(program, args, options.env, Stream::kPipe,
                                    options.mergeStderr ? Stream::kStdout : Stream::kPipe));
  const auto deadline = Clock::now() + options.timeLimit;

  ProcessResult result;
  std::atomic<bool> abandon{false};
  std::thread outReader([&] {
    ReadToEnd(s.out.get(), s.process.get(), abandon, [&](const char* p, size_t n) { result.out.append(p, n); });
  });
  std::thread errReader;
  if (s.err) {
    errReader = std::thread([&] {
      ReadToEnd(s.err.get(), s.process.get(), abandon, [&](const char* p, size_t n) { result.err.append(p, n); });
    });
  }
  bool gone = true;
  bool ended = false;
  {
    StdinWriter writer(std::move(s.in), options.stdinData);
    ended = WaitForSingleObject(s.process.get(), WaitTimeout(deadline)) == WAIT_OBJECT_0;
    if (!ended) {
      TerminateProcess(s.process.get(), 1);
      gone = WaitForSingleObject(s.process.get(), WaitTimeout(Clock::now() + kTerminateWait)) == WAIT_OBJECT_0;
    }
    // The readers end on their own once the child is gone (or its pipes
    // break); a child that does not end even when terminated has its pipes
    // abandoned. What is left of the child after that goes now.
    if (!gone) abandon = true;
    outReader.join();
    if (errReader.joinable()) errReader.join();
    if (s.job) TerminateJobObject(s.job.get(), 1);
  }
  if (!gone) {
    return std::unexpected(Errorf("{} (process {}): did not end within {} of its termination", program, s.pid,
                                  FormatDuration(kTerminateWait)));
  }
  if (!ended) {
    return std::unexpected(
        Error::WithCause(fmt::format("{}: did not end within {}; killed", program, FormatDuration(options.timeLimit)),
                         ErrProcessTimedOut()));
  }
  ASSIGN_OR_RETURN(result.exitCode, ExitCodeOf(s.process.get()));
  return result;
}

// Standard output is read on a thread into `buffered`; WaitForLine waits for
// it with a time limit.
struct ChildProcess::State {
  std::string program;
  UniqueHandle job;  // may be empty
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle out;
  std::thread reader;
  std::atomic<bool> abandon{false};
  std::mutex mu;
  std::condition_variable changed;
  std::string buffered;      // guarded by mu
  bool outputEnded = false;  // guarded by mu
  std::optional<int> exitCode;

  void Read() {
    ReadToEnd(out.get(), process.get(), abandon, [this](const char* p, size_t n) {
      std::lock_guard<std::mutex> lock(mu);
      buffered.append(p, n);
      changed.notify_all();
    });
    std::lock_guard<std::mutex> lock(mu);
    outputEnded = true;
    changed.notify_all();
  }
};

// Starts program with args, inheriting no handle at all, with the given
// creation flags and `env` as in ProcessOptions; the process handle is
// returned, its thread's closed.
[[nodiscard]] Result<UniqueHandle> StartWithoutHandles(const std::string& program, const std::vector<std::string>& args,
                                                       DWORD creationFlags, const std::vector<std::string>& env = {}) {
  ASSIGN_OR_RETURN(std::wstring app, FindProgram(program));
  std::wstring cmdline;
  AppendQuoted(cmdline, app);
  for (const auto& a : args) AppendQuoted(cmdline, Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring envBlock = env.empty() ? std::wstring() : EnvironmentBlock(env);
  if (!CreateProcessW(app.c_str(), cmdline.data(), /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                      /*bInheritHandles=*/FALSE, creationFlags | CREATE_UNICODE_ENVIRONMENT,
                      envBlock.empty() ? nullptr : envBlock.data(),
                      /*lpCurrentDirectory=*/nullptr, &si, &pi)) {
    return std::unexpected(SystemError(fmt::format("exec: {}", program)));
  }
  UniqueHandle thread(pi.hThread);
  return UniqueHandle(pi.hProcess);
}

[[nodiscard]] Result<int> RunInConsole(const std::string& program, const std::vector<std::string>& args,
                                       Duration timeLimit, const std::vector<std::string>& env) {
  // A console of its own gives the child its own standard streams: it
  // inherits no handle at all.
  ASSIGN_OR_RETURN(UniqueHandle process, StartWithoutHandles(program, args, CREATE_NEW_CONSOLE, env));
  if (WaitForSingleObject(process.get(), WaitTimeout(Clock::now() + timeLimit)) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(Wrapf(ErrProcessTimedOut(), "{}", program));
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(UniqueHandle process, StartWithoutHandles(program, args, /*creationFlags=*/0));
  return Ok();
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  ASSIGN_OR_RETURN(Spawned s, Spawn(program, args, env, Stream::kParent, Stream::kParent));
  auto state = std::make_unique<State>();
  state->program = program;
  state->job = std::move(s.job);
  state->process = std::move(s.process);
  state->pid = s.pid;
  state->out = std::move(s.out);
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->Read(); });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  if (!state_->exitCode) (void)Stop(SIGTERM, std::chrono::seconds(10));
  // The reader ends shortly after the child (or at once, for a child that
  // did not end even when terminated).
  if (WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) state_->abandon = true;
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->job) TerminateJobObject(state_->job.get(), 1);
}

int ChildProcess::pid() const { return static_cast<int>(state_->pid); }

Result<std::string> ChildProcess::WaitForLine(std::string_view prefix, Duration limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(state_->mu);
  std::string& buffered = state_->buffered;
  for (;;) {
    size_t nl;
    while ((nl = buffered.find('\n')) != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    if (state_->outputEnded) {
      return std::unexpected(Errorf("{} (process {}): output ended before a line starting with \"{}\"", state_->program,
                                    state_->pid, prefix));
    }
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        buffered.find('\n') == std::string::npos && !state_->outputEnded) {
      return std::unexpected(Errorf("{} (process {}): no output line starting with \"{}\" within {}", state_->program,
                                    state_->pid, prefix, FormatDuration(limit)));
    }
  }
}

Result<int> ChildProcess::Stop(int signal, Duration limit) {
  if (state_->exitCode) return *state_->exitCode;
  TerminateProcess(state_->process.get(), static_cast<UINT>(128 + signal));
  const bool ended = WaitForSingleObject(state_->process.get(), WaitTimeout(Clock::now() + limit)) == WAIT_OBJECT_0;
  // What the child left running (its console host) goes with it.
  if (state_->job) TerminateJobObject(state_->job.get(), 1);
  if (!ended) {
    state_->exitCode = 128 + signal;
    return std::unexpected(Errorf("{} (process {}): did not end within {} of its termination", state_->program,
                                  state_->pid, FormatDuration(limit)));
  }
  ASSIGN_OR_RETURN(int code, ExitCodeOf(state_->process.get()));
  state_->exitCode = code;
  return code;
}

[[nodiscard]] Result<std::vector<std::string>> RunningExecutables() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return std::unexpected(SystemError("create process snapshot"));
  }
  std::vector<std::string> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // A process that ended meanwhile or that this user may not look into.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) continue;
    path.resize(size);
    found.push_back(Narrow(path));
  }
  return found;
}

}  // namespace base
