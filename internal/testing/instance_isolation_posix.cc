#include "internal/testing/instance_isolation.h"
#include "internal/testing/testing.h"

namespace testing_util {

// The lock file lies in $XDG_RUNTIME_DIR: point it at a fresh private
// directory while the object lives.
struct ScopedInstanceIsolation::State {
  testing_util::TempDir dir;
  testing_util::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", dir.path().string()};
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir.path().string()};
};

ScopedInstanceIsolation::ScopedInstanceIsolation() : state_(std::make_unique<State>()) {}

ScopedInstanceIsolation::~ScopedInstanceIsolation() = default;

const std::vector<std::string>& ScopedInstanceIsolation::childEnvironment() const { return state_->env; }

}  // namespace testing_util
