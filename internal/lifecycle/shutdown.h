// Orderly stop of the run command: the shutdown signals it subscribes to, and
// the console control handler that logs a console event (Ctrl+C, closing the
// console window, logoff, shutdown), flushes the log file and cancels the
// watcher.
//
// On Windows a console event first reaches the handler that
// installPlatformShutdownHandler registers, which answers "not handled"; it
// then goes on to the signal stage that shutdownSignals registered earlier,
// which turns it into "interrupt" (Ctrl+C, Ctrl+Break) or "terminated"
// (close, logoff, shutdown) and, for the last three, holds the delivering
// thread until the process exits so that the stop can finish. On POSIX there
// are no console events; the signals SIGINT ("interrupt"), SIGTERM
// ("terminated") and SIGHUP ("hangup": terminal closed, logout) are the
// shutdown signals. shutdown_posix.cc and shutdown_windows.cc hold the
// platform parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace lifecycle {

// The name of a console control event code: "CTRL_C_EVENT" (0),
// "CTRL_BREAK_EVENT" (1), "CTRL_CLOSE_EVENT" (2), "CTRL_LOGOFF_EVENT" (5),
// "CTRL_SHUTDOWN_EVENT" (6), "CTRL_UNKNOWN_EVENT" for any other.
std::string_view windowsCtrlEventName(uint32_t event);

// The named event (session namespace) that the installer and uninstaller set
// to ask a running watcher to stop.
inline constexpr std::string_view kStopEventName = "Local\\AmbervaleWatcherStop";

// Stores a handler built from (logger, flush, cancel), any of which may be
// absent, in the process-wide slot and registers the console control callback
// (Windows) once per process. Returns the undo function, which clears the
// slot; the callback stays registered and passes events on from then on.
// Registration failures are not reported.
//
// The background build has no console, so on Windows the same handler also
// answers the other ways of asking the program to stop, logged with their
// own event names: the end of the session, through a hidden top-level window
// ("WM_ENDSESSION"), and kStopEventName being set ("STOP_EVENT").
std::function<void()> installPlatformShutdownHandler(std::shared_ptr<base::Logger> logger, std::function<void()> flush,
                                                     std::function<void()> cancel);

// The entry the operating system calls for a console event: when a handler
// is installed, logs "received windows control event" (warning, "event" =
// the event's name), then flushes, then cancels. Always returns 0 (not
// handled), so the event goes on to the signal stage.
int windowsCtrlCallback(uint32_t event);

// A subscription to the shutdown signals with a queue of up to two signals.
// While it exists those signals do not end the process. One per process at a
// time.
class ShutdownSignals {
 public:
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();  // ends the subscription; default handling returns

  // Subscribes; fails when the platform refuses.
  [[nodiscard]] static base::Result<std::unique_ptr<ShutdownSignals>> Subscribe();

  // Waits for the next signal and returns its name ("interrupt",
  // "terminated", "hangup"), or nullopt when ctx ends first.
  std::optional<std::string> Wait(const base::Context& ctx);

 private:
  ShutdownSignals() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lifecycle
