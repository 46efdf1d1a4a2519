/*
 * Turns arbitrary bytes into readable quoted text and supplies the UTF-8, whitespace and ASCII
 * case helpers around that. DecodeUTF8 is the base: validation, quoting and Unicode trimming read
 * one rune with it, then drop the size it reports from their view. Malformed input is thus handled
 * byte by byte and ends no loop early unless the caller chooses to stop. AppendUTF8 is the reverse
 * step. The functions share no mutable state.
 */
#include "internal/base/quote.h"

#include <fmt/format.h>

namespace base {
namespace {

// Characters that are valid but not printable: they are escaped by Quote.
bool IsNonPrinting(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return true;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return true;  // bidirectional embedding
  if (r >= 0x2060 && r <= 0x206F) return true;  // invisible operators
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;  // interlinear annotation
  if (r == 0xFFFE || r == 0xFFFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use
  if (r >= 0xF0000) return true;                // private use planes
  return false;
}

// Only the delimiter passed as quote is escaped, so Quote leaves an apostrophe bare and QuoteByte
// leaves a double quote bare.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (!IsNonPrinting(r)) {
    AppendUTF8(out, r);
  } else if (r < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

// Does not check cp: a surrogate would come out as three bytes that DecodeUTF8 rejects. As an
// example, U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The input must not be empty, since the first byte is read unconditionally. Failure reports
// U+FFFD with size 1, so a caller that skips d.size always advances and retries at the next byte.
DecodedRune DecodeUTF8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  constexpr DecodedRune kInvalid{0xFFFD, 1, false};
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // These checks come before bits(), which does no bounds check of its own; a truncated sequence
    // ends here.
    if (!cont(1) || !cont(2)) return kInvalid;
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, and ED A0 80 to 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    return {r, 4, true};
  }
  return kInvalid;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeUTF8(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Keeps the start and end of a long text. With 20 ASCII bytes and maxBytes 10, head is 5 and tail
// is 15, so 10 bytes are reported as left out. The marker comes on top of maxBytes.
std::string Excerpt(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Both cuts move towards the kept ends, head down and tail up, so a character straddling a cut
  // is dropped whole.
  size_t head = maxBytes / 2;
  while (head > 0 && continuation(head)) --head;
  size_t tail = s.size() - (maxBytes - maxBytes / 2);
  while (tail < s.size() && continuation(tail)) ++tail;
  std::string out(s.substr(0, head));
  out += fmt::format("...[{} bytes left out]...", tail - head);
  out.append(s.substr(tail));
  return out;
}

// Shortening happens before escaping, so the limit counts raw bytes and the result can be longer.
std::string Quote(std::string_view text) {
  const std::string excerpt = text.size() > kExcerptBytes ? Excerpt(text) : std::string();
  std::string_view s = excerpt.empty() ? text : std::string_view(excerpt);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeUTF8(s);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

// The byte is taken as a code point, not as raw UTF-8: 0xE9 prints as U+00E9 in two bytes.
std::string QuoteByte(uint8_t b) {
  std::string out = "'";
  AppendEscapedRune(out, b, '\'');
  out += '\'';
  return out;
}

std::string ByteAsChar(uint8_t b) {
  std::string out;
  AppendUTF8(out, b);
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the caller's bytes, which must outlive it. An invalid byte counts as content
// and stops trimming at that end.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeUTF8(s);
    if (!d.valid || !IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last rune (at most 4 bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeUTF8(s.substr(start));
    // The size check catches stray continuation bytes: in "a", space, 0x80, the walk back lands on
    // the space, whose size 1 does not reach the end, so nothing is trimmed.
    if (!d.valid || start + d.size != s.size() || !IsUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  // end is the index of the last kept byte, hence the + 1; it exists because begin was found.
  return s.substr(begin, end - begin + 1);
}

// Bytes outside A to Z are untouched, so multi-byte UTF-8 sequences survive.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds while comparing, without building copies; non-ASCII letters must match byte for byte.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
