// The subcommands that runCLI dispatches to. Each receives the arguments
// after its word and a copy of the common flags, and returns the exit code.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"

namespace app {

int cmdRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags);
int cmdCouple(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              commonFlags flags);
int cmdStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags);

}  // namespace app
