/*
 * One forward pass picks a branch by the first byte of each token and moves p past that token.
 * Comments count as tokens, blanks do not. Totals are added to what the caller's count already
 * holds, and a failed pass leaves in it what was counted so far.
 */
#include "bench/lua_tokenizer.h"

#include <charconv>
#include <cstring>

namespace bench {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) tests as 'a' (0x61); bytes from 0x80
// up stay outside the range.
bool isNamePart(unsigned char c) { return isDigit(c) || c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

}  // namespace

bool TokenizeLua(std::string_view data, TokenCount& out) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++p;
      continue;
    }
    ++out.tokens;
    if (c == '-' && end - p >= 2 && p[1] == '-') {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      p = nl != nullptr ? static_cast<const char*>(nl) : end;
    } else if (c == '"' || c == '\'') {
      for (++p;; ++p) {
        if (p >= end) return false;
        if (*p == '\\') {
          // Steps over the escaped byte unread, so an escaped quote does not end the string.
          ++p;
        } else if (*p == static_cast<char>(c)) {
          ++p;
          break;
        }
      }
    } else if (isDigit(c) || c == '-' || c == '.') {
      const char* q = p + (c == '-' ? 1 : 0);
      while (q < end && (isDigit(static_cast<unsigned char>(*q)) || *q == '.' || *q == 'e' || *q == 'E')) ++q;
      bool integer = true;
      for (const char* r = p; r < q; ++r) integer = integer && *r != '.' && *r != 'e' && *r != 'E';
      if (integer) {
        // Stays 0 when from_chars fails, as for a lone '-' or an integer beyond 64 bits.
        int64_t v = 0;
        std::from_chars(p, q, v);
        out.numberSum += static_cast<uint64_t>(v);
      } else {
        double v = 0;
        std::from_chars(p, q, v);
        out.numberSum += static_cast<uint64_t>(static_cast<int64_t>(v));
      }
      p = q == p ? p + 1 : q;
    } else if (isNamePart(c)) {
      while (p < end && isNamePart(static_cast<unsigned char>(*p))) ++p;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == '=' || c == ',' || c == ';') {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace bench
