// The couple command's German texts for a failed coupling, and the device
// name it offers. The command itself is cmdCouple (commands.h).
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace app {

// The message shown for an error of APIClient::Couple: by the service's
// reason first, then by the status; an error without an APIError means the
// service could not be reached or its answer could not be used.
std::string formatCoupleError(const base::Error& err);

// The device name offered when the player gives none: the computer's host
// name (base::HostName) without surrounding blanks, or "Ambervale-Watcher"
// when there is none.
std::string defaultDeviceName(const std::optional<std::string>& host);

}  // namespace app
