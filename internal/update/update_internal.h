// What the update package's files share.
#pragma once

#include <string_view>

namespace update {

// Whether url begins with "https://" (any letter case) and has more.
bool isHTTPSURL(std::string_view url);

}  // namespace update
