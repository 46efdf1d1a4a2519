// The couple command's German texts for a failed coupling. The command
// itself is cmdCouple (commands.h).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace app {

// The message shown for an error of APIClient::Couple: by the service's
// reason first, then by the status; an error without an APIError means the
// service could not be reached or its answer could not be used.
std::string formatCoupleError(const base::Error& err);

}  // namespace app
