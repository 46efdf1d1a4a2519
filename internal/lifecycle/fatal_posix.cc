#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/lifecycle/fatal.h"

namespace lifecycle {

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    if (i + 1 < n) out += "\n";
  }
  std::free(symbols);
  return out;
}

namespace {

// Only async-signal-safe calls here: write and backtrace_symbols_fd.
[[maybe_unused]] void onCrashSignal(int sig) {
  const char* prefix = "FATAL: unhandled panic in ambervale-watcher: signal ";
  const char* name = strsignal(sig);
  (void)!write(STDERR_FILENO, prefix, std::strlen(prefix));
  (void)!write(STDERR_FILENO, name, std::strlen(name));
  (void)!write(STDERR_FILENO, "\n", 1);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

}  // namespace

void installFatalHandlers() {
  installTerminateHandler();
  // Warm up backtrace() outside a signal handler (it may load libgcc lazily).
  void* warm[1];
  backtrace(warm, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_UNDEFINED__)
  // Sanitizer builds keep their own, more detailed crash reports.
  struct sigaction sa {};
  sa.sa_handler = onCrashSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace lifecycle
