#include "internal/base/hex.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(HexTest, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_THAT(HexDecode("abc"), IsError("odd length hex string"));
  EXPECT_THAT(HexDecode("0g"), IsError("invalid hex digit 'g'"));
  EXPECT_THAT(HexDecode("ab "), IsError("invalid hex digit ' '"));
}

}  // namespace
}  // namespace base
