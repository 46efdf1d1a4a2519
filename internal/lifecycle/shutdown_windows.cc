// Console control events on Windows. Two console handlers take part: the
// reporting callback (windowsCtrlCallback, registered by
// installPlatformShutdownHandler) and the signal stage (registered by
// ShutdownSignals::Subscribe). Windows calls a process's handlers from the
// most recently registered one backwards, and the run command subscribes
// before it installs the reporting callback, so an event reaches the
// reporting callback first; that answers "not handled" and the event goes on
// to the signal stage, which queues it as a shutdown signal and answers
// "handled", so the default handling does not end the process.
//
// A session thread (below) brings the requests that come without a console
// event to the reporting handler too: the end of the session and the
// installer's stop event.
#include "internal/lifecycle/kernel32_windows.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/lifecycle/shutdown_internal.h"

namespace lifecycle {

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

namespace {}  // namespace

// The session thread: a hidden top-level window, which Windows tells about
// the end of the session (a program without a console gets no console event
// for it), and the named stop event. It runs from startStopRequests to
// endStopRequests, so the stop event exists only while a handler is
// installed; a request to a process that is not running a watcher (a test
// program that ran one before) is never taken away from one that is.
namespace {

constexpr wchar_t kSessionWindowClass[] = L"AmbervaleWatcherSession";

struct SessionWatch {
  base::UniqueHandle stop;     // the named stop event; empty if it could not be made
  base::UniqueHandle quit;     // set by endStopRequests
  base::UniqueHandle holding;  // set by the thread once it holds WM_ENDSESSION
  base::UniqueHandle thread;
};

std::mutex watchMu;
std::unique_ptr<SessionWatch> watch;  // guarded by watchMu

// The running session thread's `holding` event, for its window procedure.
thread_local HANDLE holdingSignal = nullptr;

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  // A request to close (from a setup or a tool that closes a program's
  // windows): an orderly stop, like the stop event. The window itself stays
  // until the thread ends.
  if (message == WM_CLOSE) {
    reportStopRequest("WM_CLOSE");
    return 0;
  }
  if (message == WM_ENDSESSION) {
    if (wparam != FALSE) {
      reportStopRequest("WM_ENDSESSION");
      // Windows may end the process as soon as this returns: hold the
      // thread, so that the orderly stop finishes first. The process's exit
      // ends it.
      if (holdingSignal != nullptr) SetEvent(holdingSignal);
      for (;;) Sleep(INFINITE);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool registerSessionWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSessionWindowClass;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

DWORD WINAPI sessionThread(void* arg) {
  const SessionWatch& w = *static_cast<const SessionWatch*>(arg);
  holdingSignal = w.holding.get();
  // Without a window (Windows refused it) the stop event still works.
  HWND window = nullptr;
  if (registerSessionWindowClass()) {
    window = CreateWindowExW(0, kSessionWindowClass, L"Ambervale Watcher", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  }
  const HANDLE handles[] = {w.quit.get(), w.stop.get()};
  const DWORD count = w.stop ? 2 : 1;
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
    if (count == 2 && woke == WAIT_OBJECT_0 + 1) {
      reportStopRequest("STOP_EVENT");
      continue;
    }
    if (woke == WAIT_OBJECT_0 + count) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      continue;
    }
    break;  // quit, or the wait failed
  }
  if (window != nullptr) DestroyWindow(window);
  return 0;
}

}  // namespace

void startStopRequests() {
  std::lock_guard lock(watchMu);
  if (watch != nullptr) return;
  auto w = std::make_unique<SessionWatch>();
  w->quit.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  w->holding.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Auto-reset: one request stops one watcher. Only the process holding the
  // single-instance lock installs the handler, so that is the one it stops.
  w->stop.Reset(CreateEventW(nullptr, FALSE, FALSE, base::Widen(kStopEventName).c_str()));
  if (w->quit && w->holding) w->thread.Reset(CreateThread(nullptr, 0, sessionThread, w.get(), 0, nullptr));
  if (!w->thread) return;  // the handles go with w
  watch = std::move(w);
}

void endStopRequests() {
  std::unique_ptr<SessionWatch> w;
  {
    std::lock_guard lock(watchMu);
    w = std::move(watch);
  }
  if (w == nullptr) return;
  SetEvent(w->quit.get());
  // The thread ends, or it holds the end of the session until the process
  // exits; either way it no longer uses the handles, which go with w.
  const HANDLE ended[] = {w->thread.get(), w->holding.get()};
  WaitForMultipleObjects(2, ended, FALSE, INFINITE);
}

}  // namespace shutdown_internal

namespace {

constexpr size_t kQueueSize = 2;

// The signal stage's state. It outlives every subscription (the console
// thread may still be inside the handler while a subscription ends, or while
// the process exits), so it is created once and never destroyed.
struct SignalQueue {
  std::mutex mu;
  std::condition_variable changed;
  bool subscribed = false;        // guarded by mu
  std::deque<std::string> names;  // guarded by mu; at most kQueueSize
};

SignalQueue& queue() {
  static SignalQueue* q = new SignalQueue;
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
  SignalQueue& q = queue();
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

// The one console control handler of the process: first the installed
// handler (windowsCtrlCallback logs, flushes and cancels, and never handles
// the event), then the signal stage. It is registered on first use and
// never removed: removing a handler waits for the console's lock, which the
// thread of a close, logoff or shutdown event keeps while it holds the
// process for the orderly stop, so a clean-up that removed one would wait
// for ever and "watcher exiting" would never be written. Once the slot is
// empty and nobody is subscribed, it passes every event on, as if it were
// not there.
BOOL WINAPI consoleEntry(DWORD event) {
  (void)windowsCtrlCallback(event);
  return signalStage(event);
}

bool registerConsoleEntry() {
  static std::mutex mu;
  static bool registered = false;
  std::lock_guard lock(mu);
  if (!registered) registered = setHandler(consoleEntry, true);
  return registered;
}

}  // namespace

namespace shutdown_internal {

bool registerConsoleCallback() { return registerConsoleEntry(); }

}  // namespace shutdown_internal

struct ShutdownSignals::Impl {
  SignalQueue* queue = nullptr;
};

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Subscribe() {
  SignalQueue& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (q.subscribed) return std::unexpected(base::Error("subscribe to signals: already subscribed"));
    q.subscribed = true;
    q.names.clear();  // signals of an earlier subscription
  }
  if (!registerConsoleEntry()) {
    base::Error err = base::SystemError("subscribe to signals");
    std::lock_guard lock(q.mu);
    q.subscribed = false;
    return std::unexpected(err);
  }
  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->queue = &q;
  return s;
}

ShutdownSignals::~ShutdownSignals() {
  if (!impl_) return;
  // The handler stays registered (see consoleEntry); unsubscribed, it lets
  // the events through.
  std::lock_guard lock(impl_->queue->mu);
  impl_->queue->subscribed = false;
  impl_->queue->names.clear();
}

std::optional<std::string> ShutdownSignals::Wait(const base::Context& ctx) {
  SignalQueue& q = *impl_->queue;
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

}  // namespace lifecycle
