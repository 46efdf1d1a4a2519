// Last-resort handling of failures that the code does not handle itself:
// an exception escaping a thread, a call to std::terminate, or a crash
// signal. The report is "FATAL: unhandled panic in ambervale-watcher: <what>"
// followed by a stack trace, on standard error (and, while the run command
// logs to a file, as the record "watcher crashed" in that file: the
// background build has no standard error); the process exits with 2.
#pragma once

#include <string>
#include <string_view>

namespace lifecycle {

// A stack trace of the calling thread, one frame per line.
std::string stackTrace();

// Writes the fatal report for `what` with the current stack trace.
void reportFatal(std::string_view what);

// The log file that reportFatal also appends its record to; empty for none.
// A crash signal on POSIX is reported on standard error only (a handler for
// it may only make async-signal-safe calls).
void setFatalLogFile(const std::string& path);

// A function that reportFatal calls last, for what must not outlive a
// crashed process (the icon in the notification area); nullptr for none. It
// runs on the failing thread and must neither throw nor wait long.
void setFatalCleanup(void (*cleanup)());

// Installs the handlers for std::terminate and crash signals (or, on
// Windows, unhandled structured exceptions). Call once at process start.
void installFatalHandlers();

// The std::terminate part of installFatalHandlers, shared by both platforms'
// versions of it.
void installTerminateHandler();

}  // namespace lifecycle
