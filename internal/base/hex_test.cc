/*
 * Checks encoding and decoding against fixed strings, including which error wins when two apply,
 * and the strict lower-case test against near misses.
 */
#include "internal/base/hex.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(HexTest, RoundTripAndErrors) {
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_THAT(HexDecode("abc"), IsError("odd length hex string"));
  EXPECT_THAT(HexDecode("0g"), IsError("invalid hex digit 'g'"));
  EXPECT_THAT(HexDecode("ab "), IsError("invalid hex digit ' '"));
}

TEST(HexTest, IsLowerHex) {
  struct Case {
    std::string_view text;
    size_t length;
    bool want;
  };
  // The last row passes its length for the same reason: without it the view would stop at 15
  // characters and fail on size, not on the zero byte.
  const Case cases[] = {
      {"0123456789abcdef", 16, true},
      {"", 0, true},
      {"0123456789abcdef", 15, false},  // longer than asked
      {"0123456789abcde", 16, false},   // shorter
      {"0123456789abcdeF", 16, false},  // upper case
      {"0123456789abcdeg", 16, false},
      {"0123456789abcde ", 16, false},
      {std::string_view("0123456789abcde\0", 16), 16, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLowerHex(c.text, c.length), c.want) << c.text << " " << c.length;
  // 32 bytes of 0xff, negative where char is signed, must become 64 digits.
  const std::string encoded = HexEncode(std::string(32, '\xff'));
  EXPECT_TRUE(IsLowerHex(encoded, 64)) << encoded;
}

}  // namespace
}  // namespace base
