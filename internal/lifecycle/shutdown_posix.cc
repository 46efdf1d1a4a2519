#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "internal/base/syserror.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/lifecycle/shutdown_internal.h"

namespace lifecycle {

namespace shutdown_internal {

// POSIX has no console control events: a closed terminal or a logout arrives
// as SIGHUP, which shutdownSignals handles, and a request to stop as SIGTERM.
bool registerConsoleCallback() { return false; }
void startStopRequests() {}
void endStopRequests() {}

}  // namespace shutdown_internal

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kQueueSize = 2;

// The signal handler writes the signal number as one byte into this pipe,
// created once per process and never closed, so a handler still running on
// another thread never writes into a reused descriptor. `queued` bounds the
// bytes waiting in the pipe; signals beyond it are dropped.
int signalPipe[2] = {-1, -1};
std::atomic<int> queued{0};
std::atomic<bool> subscribed{false};

void onSignal(int sig) {
  const int saved = errno;
  if (queued.fetch_add(1) < kQueueSize) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(signalPipe[1], &b, 1);
  } else {
    queued.fetch_sub(1);
  }
  errno = saved;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace

struct ShutdownSignals::Impl {
  struct sigaction previous[std::size(kSignals)]{};
  int wake[2] = {-1, -1};  // written when a waiting context ends
};

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Subscribe() {
  static std::once_flag once;
  static std::error_code pipeErr;
  std::call_once(once, [] {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) pipeErr = base::LastSystemError();
  });
  if (pipeErr) return std::unexpected(base::SystemError("create signal pipe", pipeErr));
  if (subscribed.exchange(true)) return std::unexpected(base::Error("subscribe to signals: already subscribed"));

  // Forget signals from an earlier subscription.
  unsigned char buf[16];
  while (::read(signalPipe[0], buf, sizeof buf) > 0) {
  }
  queued = 0;

  std::unique_ptr<ShutdownSignals> s(new ShutdownSignals);
  s->impl_ = std::make_unique<Impl>();
  if (::pipe2(s->impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    subscribed = false;
    return std::unexpected(base::SystemError("create wake pipe"));
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // A hangup or interrupt that the watcher was started ignoring (nohup, a
    // shell's background job) stays ignored.
    struct sigaction inherited {};
    if (kSignals[i] != SIGTERM && ::sigaction(kSignals[i], nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN) {
      s->impl_->previous[i] = inherited;
      continue;
    }
    if (::sigaction(kSignals[i], &sa, &s->impl_->previous[i]) != 0) {
      base::Error err = base::SystemError("subscribe to signals");
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &s->impl_->previous[j], nullptr);
      ::close(s->impl_->wake[0]);
      ::close(s->impl_->wake[1]);
      subscribed = false;
      return std::unexpected(err);
    }
  }
  return s;
}

ShutdownSignals::~ShutdownSignals() {
  if (!impl_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  subscribed = false;
}

std::optional<std::string> ShutdownSignals::Wait(const base::Context& ctx) {
  const int wakeFd = impl_->wake[1];
  base::CancelRegistration reg = ctx.OnCancel([wakeFd] {
    const unsigned char b = 1;
    (void)!::write(wakeFd, &b, 1);
  });
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    unsigned char sig = 0;
    if (::read(signalPipe[0], &sig, 1) == 1) {
      queued.fetch_sub(1);
      return std::string(signalName(sig));
    }
    struct pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace lifecycle
