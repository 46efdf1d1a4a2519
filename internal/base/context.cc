#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

Error ErrCanceled() {
  static const Error* const err = new Error(Error::Sentinel("context canceled"));
  return *err;
}

Error ErrDeadlineExceeded() {
  static const Error* const err = new Error(Error::Sentinel("context deadline exceeded"));
  return *err;
}

namespace context_internal {

using TimePoint = Context::TimePoint;

// Ends contexts whose deadline has passed. One thread for the whole process,
// started on first use and never stopped (the object is never destroyed, so
// the thread cannot outlive it).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Add(TimePoint when, std::weak_ptr<State> target) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    auto it = queue_.emplace(when, Entry{id, std::move(target)});
    byId_.emplace(id, it);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    queue_.erase(it->second);
    byId_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<State> target;
  };

  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, Entry> queue_;
  std::map<uint64_t, std::multimap<TimePoint, Entry>::iterator> byId_;
  uint64_t nextId_ = 1;
};

struct State : std::enable_shared_from_this<State> {
  using Callback = std::function<void(const Error&)>;

  State(bool cancellable, std::optional<TimePoint> deadline) : cancellable(cancellable), deadline(deadline) {}

  ~State() {
    if (timerId != 0) DeadlineTimer::Get().Remove(timerId);
  }

  // Ends the context with err unless it has ended already, then runs the
  // callbacks one by one on this thread, without holding mu.
  void CancelWith(const Error& error) {
    {
      std::lock_guard lock(mu);
      if (!cancellable || err) return;
      err = error;
      runningThread = std::this_thread::get_id();
      cv.notify_all();
    }
    for (;;) {
      Callback fn;
      {
        std::lock_guard lock(mu);
        runningId = 0;
        cv.notify_all();
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        runningId = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn(error);
    }
    // The link to the parent and the timer entry are no longer needed.
    CancelRegistration link;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      link = std::move(parentLink);
      std::swap(timer, timerId);
    }
    if (timer != 0) DeadlineTimer::Get().Remove(timer);
  }

  // Registers fn, or runs it at once when the context has ended already.
  CancelRegistration Register(Callback fn) {
    std::unique_lock lock(mu);
    if (!cancellable) return {};
    if (err) {
      const Error error = *err;
      lock.unlock();
      fn(error);
      return {};
    }
    const uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return CancelRegistration(shared_from_this(), id);
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Running now: wait for it, unless this is the thread running it.
    cv.wait(lock, [&] { return runningId != id || runningThread == std::this_thread::get_id(); });
  }

  const bool cancellable;
  const std::optional<TimePoint> deadline;

  std::mutex mu;
  std::condition_variable cv;              // signals err and callback progress
  std::optional<Error> err;                // guarded by mu
  std::map<uint64_t, Callback> callbacks;  // not yet run; guarded by mu
  uint64_t nextId = 1;                     // guarded by mu
  uint64_t runningId = 0;                  // callback running now; guarded by mu
  std::thread::id runningThread;           // the thread running callbacks; guarded by mu
  CancelRegistration parentLink;           // guarded by mu
  uint64_t timerId = 0;                    // guarded by mu
};

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const TimePoint next = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    std::vector<std::weak_ptr<State>> due;
    while (!queue_.empty() && queue_.begin()->first <= next) {
      due.push_back(std::move(queue_.begin()->second.target));
      byId_.erase(queue_.begin()->second.id);
      queue_.erase(queue_.begin());
    }
    lock.unlock();
    for (auto& weak : due) {
      if (auto state = weak.lock()) state->CancelWith(ErrDeadlineExceeded());
    }
    due.clear();  // a state may be destroyed here; its destructor takes mu_
    lock.lock();
  }
}

}  // namespace context_internal

using context_internal::State;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static const auto* const background = new std::shared_ptr<State>(std::make_shared<State>(false, std::nullopt));
  return Context(*background);
}

namespace {

// A new cancellable child of parent with the given deadline, linked so that
// it ends when the parent does.
std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent, std::optional<Context::TimePoint> deadline) {
  auto child = std::make_shared<State>(true, deadline);
  std::weak_ptr<State> weak = child;
  CancelRegistration link = parent->Register([weak](const Error& err) {
    if (auto c = weak.lock()) c->CancelWith(err);
  });
  std::lock_guard lock(child->mu);
  if (!child->err) child->parentLink = std::move(link);
  return child;
}

}  // namespace

Context Context::WithCancel() const { return Context(NewChild(state_, state_->deadline)); }

Context Context::WithDeadline(TimePoint deadline) const {
  if (state_->deadline && *state_->deadline <= deadline) return WithCancel();
  auto child = NewChild(state_, deadline);
  if (std::chrono::steady_clock::now() >= deadline) {
    child->CancelWith(ErrDeadlineExceeded());
    return Context(child);
  }
  const uint64_t id = context_internal::DeadlineTimer::Get().Add(deadline, child);
  bool ended = false;
  {
    std::lock_guard lock(child->mu);
    ended = child->err.has_value();
    if (!ended) child->timerId = id;
  }
  if (ended) context_internal::DeadlineTimer::Get().Remove(id);
  return Context(child);
}

Context Context::WithTimeout(Duration timeout) const {
  const TimePoint now = std::chrono::steady_clock::now();
  // Keep far-off deadlines from overflowing the clock.
  if (timeout > TimePoint::max() - now) return WithCancel();
  return WithDeadline(now + std::chrono::duration_cast<TimePoint::duration>(timeout));
}

void Context::Cancel() const { state_->CancelWith(ErrCanceled()); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return std::unexpected(*state_->err);
  return Ok();
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

bool Context::Sleep(Duration d) const {
  std::unique_lock lock(state_->mu);
  auto ended = [&] { return state_->err.has_value(); };
  if (d <= Duration::zero()) return !ended();
  const TimePoint now = std::chrono::steady_clock::now();
  if (d > TimePoint::max() - now) {
    state_->cv.wait(lock, ended);
    return false;
  }
  return !state_->cv.wait_until(lock, now + std::chrono::duration_cast<TimePoint::duration>(d), ended);
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  return state_->Register([fn = std::move(fn)](const Error&) { fn(); });
}

}  // namespace base
