/*
 * Converts between raw bytes and hexadecimal text, two characters to a byte with the high half
 * first. Decoding goes through Nibble, whose negative result marks a character that is no digit.
 */
#include "internal/base/hex.h"

#include <algorithm>

#include "internal/base/quote.h"

namespace base {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, and a negative value would index outside the table. As unsigned,
    // 0xab gives indexes 10 and 11, hence "ab".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      return std::unexpected(Errorf("invalid hex digit {}", QuoteByte(static_cast<uint8_t>(bad))));
    }
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  // A bad last character is reported ahead of the length: "ab " names the space, while "abc" fails
  // as odd.
  if (text.size() % 2 != 0) {
    if (Nibble(text.back()) < 0) {
      return std::unexpected(Errorf("invalid hex digit {}", QuoteByte(static_cast<uint8_t>(text.back()))));
    }
    return std::unexpected(Error("odd length hex string"));
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace base
