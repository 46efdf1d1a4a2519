// What the runner's tests reach inside a Runner: one loop of the market
// thread, and the write-back of name gaps on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/localfiles/state.h"
#include "internal/runner/runner.h"
#include "internal/watcherclient/sv.h"

namespace runner {

class RunnerTestPeer {
 public:
  static void runMarketLoop(Runner& runner, const base::Context& ctx) { runner.runMarketLoop(ctx); }
  static void syncNameGapsToSV(Runner& runner, const std::string& account, const std::string& path,
                               watcherclient::SavedVariables& file, const std::vector<uint32_t>& gaps) {
    runner.syncNameGapsToSV(base::Context::Background(), account, localfiles::AccountEntryKey(account, ""), path, file,
                            gaps);
  }
};

}  // namespace runner
