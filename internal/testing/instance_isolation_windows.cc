#include "internal/testing/instance_isolation.h"

namespace testing_util {

// The lock is a named mutex of the session; nothing to redirect.
struct ScopedInstanceIsolation::State {
  std::vector<std::string> env;
};

ScopedInstanceIsolation::ScopedInstanceIsolation() : state_(std::make_unique<State>()) {}
ScopedInstanceIsolation::~ScopedInstanceIsolation() = default;

const std::vector<std::string>& ScopedInstanceIsolation::childEnvironment() const { return state_->env; }

}  // namespace testing_util
