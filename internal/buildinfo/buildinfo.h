// What the build stamps into the programs.
#pragma once

#include <string_view>

namespace buildinfo {

// The version text, printed by `version` and sent as the User-Agent.
inline constexpr std::string_view kVersion = AMBERVALE_VERSION;

}  // namespace buildinfo
