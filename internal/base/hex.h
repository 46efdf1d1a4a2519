// Lower-case hexadecimal text of byte strings. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Each byte as two lower-case hexadecimal digits ("0123456789abcdef").
std::string HexEncode(std::string_view bytes);

// Decodes hexadecimal text (either letter case); fails on an odd length or a
// character that is not a hex digit.
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

// Whether text is exactly `length` characters, each 0-9 or a-f: the form
// HexEncode writes for length / 2 bytes. Upper-case digits fail.
bool IsLowerHex(std::string_view text, size_t length);

}  // namespace base
