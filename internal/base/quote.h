// Quoting of text for messages, in the style of the "%q" placeholder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The most bytes of input that a message quotes (see Excerpt).
inline constexpr size_t kExcerptBytes = 200;

// Input as a message may quote it, whatever its size: s itself when it has
// at most max_bytes bytes, otherwise its start and its end around a marker
// that counts the bytes left out, "<start>...[1048376 bytes left
// out]...<end>", cut at UTF-8 character boundaries.
std::string Excerpt(std::string_view s, size_t maxBytes = kExcerptBytes);

// Quote returns s in double quotes with backslash escapes: \" and \\, \a \b \f
// \n \r \t \v for those control characters, \xHH for other control bytes and
// for bytes that are not part of valid UTF-8, \u00HH for C1 controls and
// \uHHHH for the other non-printing characters (U+00AD, U+2028, U+2029,
// U+FEFF and the like). Valid, printable UTF-8 is copied unchanged. Text
// longer than kExcerptBytes is quoted as its Excerpt: messages stay short
// whatever the input holds.
std::string Quote(std::string_view s);

// QuoteByte returns the single-quoted character literal of the character
// whose code equals the byte: '#', '\'', '\\', '\n', '\t', '\x00', '\x7f'.
// Bytes 0x80 and above stand for U+0080..U+00FF: printable ones are written as
// that character in UTF-8 ('é'), the C1 controls as '\u0080'.
std::string QuoteByte(uint8_t b);

// The character whose code equals the byte, encoded as UTF-8 (the "%c"
// placeholder): one byte below 0x80, two bytes from 0x80 on.
std::string ByteAsChar(uint8_t b);

// Appends the UTF-8 encoding of a code point (U+0000..U+10FFFF, surrogates
// excluded by the caller) to out.
void AppendUTF8(std::string& out, char32_t cp);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and the
// number of bytes used, or {0xFFFD, 1} for an invalid or truncated sequence
// (overlong forms and surrogates are invalid). s must not be empty.
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune DecodeUTF8(std::string_view s);

// True when s is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// Leading and trailing white space removed. TrimSpace removes ASCII and
// Unicode white space (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000); TrimASCIISpace only " \t\n\r\v\f".
std::string_view TrimSpace(std::string_view s);
std::string_view TrimASCIISpace(std::string_view s);

// True for a Unicode white-space code point (the set TrimSpace removes).
bool IsUnicodeSpace(char32_t r);

// ASCII lower-casing; other bytes are unchanged.
std::string ToLowerASCII(std::string_view s);

// Case-insensitive equality under simple Unicode case folding restricted to
// ASCII letters (other bytes must match exactly).
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
