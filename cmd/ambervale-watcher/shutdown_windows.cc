// Console control events on Windows. Two console handlers take part: the
// reporting callback (windowsCtrlCallback, registered by
// installPlatformShutdownHandler) and the signal stage (registered by
// shutdownSignals::Subscribe). Windows calls a process's handlers from the
// most recently registered one backwards, and the run command subscribes
// before it installs the reporting callback, so an event reaches the
// reporting callback first; that answers "not handled" and the event goes on
// to the signal stage, which queues it as a shutdown signal and answers
// "handled", so the default handling does not end the process.
#include "cmd/ambervale-watcher/kernel32_windows.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "cmd/ambervale-watcher/shutdown.h"
#include "cmd/ambervale-watcher/shutdown_internal.h"
#include "internal/base/wide.h"

namespace app {

namespace {

using SetConsoleCtrlHandlerFunc = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);

SetConsoleCtrlHandlerFunc setConsoleCtrlHandler() {
  static const auto fn = kernel32Function<SetConsoleCtrlHandlerFunc>("SetConsoleCtrlHandler");
  return fn;
}

bool setHandler(PHANDLER_ROUTINE handler, bool add) {
  SetConsoleCtrlHandlerFunc fn = setConsoleCtrlHandler();
  if (fn == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  return fn(handler, add ? TRUE : FALSE) != 0;
}

}  // namespace

namespace shutdown_internal {

namespace {

// The native entry for windowsCtrlCallback, with the calling convention
// that SetConsoleCtrlHandler expects (a plain function: it exists once per
// process without being created).
BOOL WINAPI consoleCallback(DWORD event) { return windowsCtrlCallback(event) != 0 ? TRUE : FALSE; }

}  // namespace

bool registerConsoleCallback() { return setHandler(consoleCallback, true); }

void unregisterConsoleCallback() { (void)setHandler(consoleCallback, false); }

}  // namespace shutdown_internal

namespace {

constexpr size_t kQueueSize = 2;

// The signal stage's state. It outlives every subscription (the console
// thread may still be inside the handler while a subscription ends, or while
// the process exits), so it is created once and never destroyed.
struct signalQueue {
  std::mutex mu;
  std::condition_variable changed;
  bool subscribed = false;        // guarded by mu
  std::deque<std::string> names;  // guarded by mu; at most kQueueSize
};

signalQueue& queue() {
  static signalQueue* q = new signalQueue;
  return *q;
}

// Ctrl+C and Ctrl+Break are the interrupt signal; closing the console,
// logoff and shutdown the terminate signal.
const char* signalName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return "interrupt";
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return "terminated";
    default:
      return nullptr;
  }
}

BOOL WINAPI signalStage(DWORD event) {
  const char* name = signalName(event);
  if (name == nullptr) return FALSE;
  signalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (!q.subscribed) return FALSE;
    if (q.names.size() < kQueueSize) q.names.emplace_back(name);
  }
  q.changed.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this handler returns; hold the
    // thread so that the orderly stop finishes first. The process's exit
    // ends the thread.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct shutdownSignals::Impl {
  signalQueue* queue = nullptr;
};

base::Result<std::unique_ptr<shutdownSignals>> shutdownSignals::Subscribe() {
  signalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (q.subscribed) return std::unexpected(base::Error("subscribe to signals: already subscribed"));
    q.subscribed = true;
    q.names.clear();  // signals of an earlier subscription
  }
  if (!setHandler(signalStage, true)) {
    base::Error err = base::Wrapf(base::Error::FromErrorCode(base::LastWindowsError()), "subscribe to signals");
    std::lock_guard lock(q.mu);
    q.subscribed = false;
    return std::unexpected(err);
  }
  std::unique_ptr<shutdownSignals> s(new shutdownSignals);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->queue = &q;
  return s;
}

shutdownSignals::~shutdownSignals() {
  if (!impl_) return;
  (void)setHandler(signalStage, false);
  std::lock_guard lock(impl_->queue->mu);
  impl_->queue->subscribed = false;
  impl_->queue->names.clear();
}

std::optional<std::string> shutdownSignals::Wait(const base::Context& ctx) {
  signalQueue& q = *impl_->queue;
  // The callback takes the queue's mutex: register it before taking that
  // mutex here (it runs at once when ctx has ended already), and let the
  // registration go only after releasing it.
  base::CancelRegistration reg = ctx.OnCancel([&q] {
    { std::lock_guard lock(q.mu); }
    q.changed.notify_all();
  });
  std::unique_lock lock(q.mu);
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    if (!q.names.empty()) {
      std::string name = std::move(q.names.front());
      q.names.pop_front();
      return name;
    }
    q.changed.wait(lock);
  }
}

}  // namespace app
