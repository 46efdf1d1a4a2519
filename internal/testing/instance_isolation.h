// Keeps the single-instance locks of a test apart from those of any watcher
// or other test program running on the machine at the same time: while the
// object lives, locks are taken and probed in a place of the test's own.
// Where the lock lives in the session's namespace (Windows), there is no such
// place and the object does nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_util {

class ScopedInstanceIsolation {
 public:
  ScopedInstanceIsolation();
  ~ScopedInstanceIsolation();
  ScopedInstanceIsolation(const ScopedInstanceIsolation&) = delete;
  ScopedInstanceIsolation& operator=(const ScopedInstanceIsolation&) = delete;

  // "NAME=value" entries that give a child program the same place (none
  // where there is nothing to isolate).
  const std::vector<std::string>& childEnvironment() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing_util
