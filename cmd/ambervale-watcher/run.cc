#include "cmd/ambervale-watcher/commands.h"

namespace app {

int cmdRun(const std::vector<std::string>&, std::ostream&, std::ostream& err, std::shared_ptr<HTTPClient>,
           commonFlags) {
  err << "Das Subcommand \"run\" ist in dieser Version noch nicht verfügbar.\n";
  return 1;
}

}  // namespace app
