/*
 * Pins the exact bytes that the quoting, trimming and ASCII case helpers produce. The quoting and
 * excerpt checks run over tables of input and expected text, and a failed row prints its input.
 * Non-ASCII text is spelled as byte escapes, so the expectations do not depend on the encoding of
 * the source.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, Strings) {
  struct Case {
    std::string_view in, want;
  };
  // The row of control bytes passes its length, 4, because a string_view made from the bare
  // literal would end at the leading NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"run", R"("run")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string_view("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable UTF-8 unchanged
      {"bad\xff\xfe", R"("bad\xff\xfe")"},             // invalid bytes as \x
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, ExcerptKeepsStartAndEndOfLongInput) {
  const std::string big = "<" + std::string(1 << 20, 'x') + ">";
  std::string euroText;
  for (int i = 0; i < 100; ++i) euroText += "\xe2\x82\xac";  // U+20AC, three bytes each
  struct Case {
    std::string_view in;
    size_t max;
    std::string want;
  };
  // With a limit of 8 each side gets 4 bytes, so big, 1048578 bytes long, loses 1048570. One euro
  // sign fits on each side, so 300 - 6 = 294 bytes go.
  const Case cases[] = {
      {"short", 200, "short"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 4, "01...[6 bytes left out]...89"},
      {big, 8, "<xxx...[1048570 bytes left out]...xxx>"},
      // Cuts fall between characters: two bytes of a euro sign are not one.
      {euroText, 8, "\xe2\x82\xac...[294 bytes left out]...\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in.substr(0, 20);

  // Quote quotes long input as its excerpt.
  const std::string quoted = Quote(big);
  // The marker takes 30 bytes here and the quotes 2, which the allowance of 40 covers.
  EXPECT_LE(quoted.size(), kExcerptBytes + 40);
  EXPECT_TRUE(quoted.starts_with("\"<xx")) << quoted;
  EXPECT_TRUE(quoted.ends_with("xx>\"")) << quoted;
  EXPECT_NE(quoted.find("bytes left out"), std::string::npos) << quoted;
}

TEST(QuoteTest, Bytes) {
  struct Case {
    uint8_t in;
    std::string_view want;
  };
  const Case cases[] = {
      {'#', "'#'"},         {'\'', R"('\'')"},     {'\\', R"('\\')"}, {'"', "'\"'"},
      {'\n', R"('\n')"},    {'\t', R"('\t')"},     {0, R"('\x00')"},  {0x7f, R"('\x7f')"},
      {0xe9, "'\xc3\xa9'"}, {0x85, R"('\u0085')"}, {',', "','"},
  };
  // The cast prints the byte as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(QuoteByte(c.in), c.want) << int(c.in);
  EXPECT_EQ(ByteAsChar('x'), "x");
  EXPECT_EQ(ByteAsChar(0xe9), "\xc3\xa9");
}

TEST(QuoteTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");  // NBSP, ideographic, em space
  // An invalid byte is not white space, so trimming stops at it.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x "), "\xc2\xa0x");
}

TEST(QuoteTest, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("MaIN \xc3\x84"), "main \xc3\x84");
  EXPECT_TRUE(EqualFoldASCII("Device_ID", "device_id"));
  EXPECT_FALSE(EqualFoldASCII("device_id", "device_ids"));
}

}  // namespace
}  // namespace base
