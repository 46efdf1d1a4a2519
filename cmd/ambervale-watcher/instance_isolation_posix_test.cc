#include <cstdlib>
#include <optional>

#include "cmd/ambervale-watcher/instance_isolation_test.h"
#include "internal/base/env.h"
#include "internal/testing/testing.h"

namespace app {

// The lock file lies in $XDG_RUNTIME_DIR: point it at a fresh private
// directory and put the previous value back afterwards.
struct ScopedInstanceIsolation::State {
  testing_util::TempDir dir;
  std::optional<std::string> previous = base::LookupEnv("XDG_RUNTIME_DIR");
  std::vector<std::string> env;
};

ScopedInstanceIsolation::ScopedInstanceIsolation() : state_(std::make_unique<State>()) {
  const std::string dir = state_->dir.path().string();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  state_->env = {"XDG_RUNTIME_DIR=" + dir};
}

ScopedInstanceIsolation::~ScopedInstanceIsolation() {
  if (state_->previous) {
    setenv("XDG_RUNTIME_DIR", state_->previous->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

const std::vector<std::string>& ScopedInstanceIsolation::childEnvironment() const { return state_->env; }

}  // namespace app
