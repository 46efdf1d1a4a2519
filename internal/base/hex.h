// Lower-case hexadecimal text of byte strings. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Each byte as two lower-case hexadecimal digits ("0123456789abcdef").
std::string HexEncode(std::string_view bytes);

// Decodes hexadecimal text (either letter case); fails on an odd length or a
// character that is not a hex digit.
Result<std::string> HexDecode(std::string_view text);

}  // namespace base
