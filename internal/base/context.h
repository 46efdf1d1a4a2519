// Cancellation contexts: a tree of cancellable scopes shared between threads.
//
//   Context ctx = Context::Background().WithCancel();
//   std::thread worker([ctx] { while (ctx.Sleep(5s)) Poll(); });
//   ...
//   ctx.Cancel();            // the worker's Sleep returns false at once
//
// Cancelling a context cancels every context derived from it, never its
// parent. A context with a deadline cancels itself when the deadline passes,
// with the error ErrDeadlineExceeded(). A Context is a cheap handle to shared
// state: copies refer to the same context, and every method may be called
// from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace base {

namespace context_internal {
struct State;
}

// The error of a context ended by Cancel(): "context canceled".
Error ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
Error ErrDeadlineExceeded();

// Keeps a callback registered with Context::OnCancel; unregisters it when
// reset or destroyed. Move-only.
//
// After Reset() or the destructor returns, the callback is neither running
// nor going to run: if it is running on another thread at that moment, they
// wait for it to finish. Called from inside the callback itself they return
// at once. So do not reset or destroy a registration while holding a lock
// that its callback takes.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { Reset(); }

  void Reset();

 private:
  friend struct context_internal::State;
  CancelRegistration(std::shared_ptr<context_internal::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}

  std::shared_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The background context (see Background()).
  Context();

  // The root context: never cancelled, no deadline. Cancel() on it does
  // nothing.
  static Context Background();

  // A child that ends when Cancel() is called on it or when this context
  // ends (then with this context's error).
  Context WithCancel() const;
  // A child that also ends, with ErrDeadlineExceeded(), when the deadline
  // passes. A parent's earlier deadline stays in force.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration timeout) const;

  // Ends this context and its descendants with ErrCanceled(). Later calls,
  // and calls on an ended context, do nothing.
  void Cancel() const;

  // True once the context has ended.
  bool Done() const;
  // Ok() while the context runs; once it has ended, ErrCanceled() or
  // ErrDeadlineExceeded() (compare with Error::Is).
  [[nodiscard]] Status Err() const;
  // The point at which the context ends by itself, if any.
  std::optional<TimePoint> Deadline() const;

  // Waits until d has passed (true) or the context has ended (false; also
  // when it ended before the call). Wakes at once when another thread
  // cancels. A d of zero or below returns !Done() without waiting.
  bool Sleep(Duration d) const;

  // Runs fn once when this context ends, or at once on the calling thread
  // when it has already ended; keep the registration as long as fn may run.
  // fn runs on the thread that ends the context: a caller of Cancel() on it
  // or an ancestor, or the internal timer thread for deadlines. It should be
  // quick and non-blocking (it can, for example, wake a blocked call) and
  // must not throw; it may use contexts freely. On the background context fn
  // never runs.
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}

  std::shared_ptr<context_internal::State> state_;
};

}  // namespace base
