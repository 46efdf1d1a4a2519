// The subcommands that runCLI dispatches to. Each receives the arguments
// after its word, its streams (standard input where it reads it, standard
// output, standard error), a copy of the common flags, then what only it
// needs, and returns the exit code. `http` replaces the API client's default transport (tests); runCLI passes
// none. `flavor` is the program's build flavour (see runCLI).
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"
#include "internal/api/http.h"

namespace app {

int cmdRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags,
           std::shared_ptr<api::HTTPClient> http, std::string_view flavor = "");
int cmdCouple(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              commonFlags flags, std::shared_ptr<api::HTTPClient> http);
int cmdStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags);

}  // namespace app
