#include "cmd/ambervale-watcher/commands.h"

namespace app {

int cmdCouple(const std::vector<std::string>&, std::istream&, std::ostream&, std::ostream& err, commonFlags,
              std::shared_ptr<HTTPClient>) {
  err << "Das Subcommand \"couple\" ist in dieser Version noch nicht verfügbar.\n";
  return 1;
}

}  // namespace app
