#include "internal/watcher/market.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace watcher {
namespace {

// What the answer decodes to through a Json tree: the reference that the
// streaming decoder must match in results and messages.
[[nodiscard]] base::Result<MarketResponse> DecodeThroughTree(std::string_view text) {
  // A syntax error returns here, before any record is read. That is why it wins over field errors
  // earlier in the text, and why the streaming decoder has to keep parsing after such an error.
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(text));
  MarketResponse out;
  RETURN_IF_ERROR(ReadValue(doc, out));
  return out;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeMarketResponseTest, MatchesTheTreeReader) {
  struct Case {
    std::string text;
    std::string error;  // expected message; empty for success
  };
  const std::vector<Case> cases = {
      {R"({"generated_at":7,"houses":[{"house_id":113,"items":[
          {"item_id":5,"p10":1,"median":2,"p90":3,"qty":4,"sold":-5,"updated_at":6},{"item_id":9}]},
          {"house_id":110,"items":null},{"house_id":114}]})",
       ""},
      {"null", ""},
      {"\xEF\xBB\xBF{\"generated_at\":1}", ""},
      {"{}", ""},
      {R"({"houses":null})", ""},
      {"[]", "cannot unmarshal array into object"},
      {"5", "cannot unmarshal number 5 into object"},
      {R"("x")", "cannot unmarshal string into object"},
      {R"({"generated_at":1,"houses":[{"house_id":-1}]})",
       "houses[0]: house_id: cannot unmarshal number -1 into uint32"},
      {R"({"houses":[{"house_id":113,"items":[{"item_id":1,"p10":1.5}]}]})",
       "houses[0]: items[0]: p10: cannot unmarshal number 1.5 into uint64"},
      {R"({"houses":[{"items":[{"qty":18446744073709551616}]}]})", "houses[0]: items[0]: qty: cannot unmarshal number"},
      {R"({"houses":[{"items":[{"sold":true}]}]})", "houses[0]: items[0]: sold: cannot unmarshal bool into int64"},
      {R"({"houses":[{"items":[{"item_id":{"a":[1]}}]}]})", "houses[0]: items[0]: item_id: cannot unmarshal object"},
      {R"({"houses":[{"items":[{"item_id":[1]}]}]})", "houses[0]: items[0]: item_id: cannot unmarshal array"},
      {R"({"houses":[{"items":[null,{"item_id":3},1]}]})",
       "houses[0]: items[2]: cannot unmarshal number 1 into object"},
      {R"({"houses":[{"items":{"item_id":3}}]})", "houses[0]: items: cannot unmarshal object into list"},
      {R"({"houses":[[1]]})", "houses[0]: cannot unmarshal array into object"},
      {R"({"houses":"all"})", "houses: cannot unmarshal string into list"},
      {R"({"houses":[null,{"house_id":2}]})", ""},
      // Names in any letter case; the last of several counts, with its error.
      {R"({"Generated_AT":3,"HOUSES":[{"House_Id":4,"ITEMS":[{"Item_ID":5,"P10":6}]}]})", ""},
      {R"({"houses":[{"house_id":1}],"Houses":[{"house_id":2}]})", ""},
      {R"({"generated_at":"x","generated_at":5})", ""},
      {R"({"generated_at":5,"Generated_At":null})", ""},
      {R"({"generated_at":5,"generated_at":"x"})", "generated_at: cannot unmarshal string into int64"},
      {R"({"houses":[{"house_id":1,"items":[5],"ITEMS":[{"item_id":2}]}]})", ""},
      {R"({"houses":[{"house_id":1,"items":[{"item_id":2}],"items":null}]})", ""},
      {R"({"houses":[{"items":[{"item_id":1,"item_id":-1,"ITEM_ID":2}]}]})", ""},
      // Of several errors the one the tree reader meets first: fields in their
      // own order, elements in text order.
      {R"({"houses":[{"house_id":-1}],"generated_at":"x"})", "generated_at: cannot unmarshal string into int64"},
      {R"({"houses":[{"items":[{"p10":-1}],"house_id":-2},{"house_id":-3}]})",
       "houses[0]: house_id: cannot unmarshal number -2 into uint32"},
      {R"({"houses":[{"items":[{"updated_at":"x","p90":-1}]}]})", "houses[0]: items[0]: p90: cannot unmarshal"},
      {R"({"houses":[{"house_id":1},{"house_id":-4},{"house_id":-5}]})",
       "houses[1]: house_id: cannot unmarshal number -4"},
      // Unknown members of any shape are passed over.
      {R"({"note":{"houses":[{"house_id":-1}]},"houses":[{"extra":[[{}]],"house_id":8,"items":[{"x":"\u00e9"}]}]})",
       ""},
      {"{\"note\":\"caf\xE9\",\"generated_at\":2}", ""},
      // Syntax errors win over errors of the records before them.
      {R"({"generated_at":"x","houses":[)", "invalid JSON at line 1, column "},
      {"{", "invalid JSON"},
      {R"({"generated_at":1} x)", "invalid JSON"},
      {"{\"note\":" + Nested(128) + "}", "invalid JSON: nested deeper than 128 levels"},
      {"{\"generated_at\":4,\"note\":" + Nested(127) + "}", ""},
  };
  for (const Case& c : cases) {
    // Cut short because the nesting cases run to more than 250 characters.
    SCOPED_TRACE(c.text.substr(0, 120));
    auto want = DecodeThroughTree(c.text);
    auto got = DecodeMarketResponse(c.text);
    if (c.error.empty()) {
      ASSERT_OK(want);
      ASSERT_OK(got);
      // The defaulted operator== compares every field and the order of houses and items.
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(want);
      ASSERT_FALSE(got);
      // The two messages must be equal in full, while the table gives only a beginning. The second
      // check is still needed: without it, both decoders could change their wording or pick
      // another error together and pass.
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(DecodeMarketResponseTest, ReadsEveryFieldAndLargeHouses) {
  // Holds the largest uint32, the largest uint64 and both ends of int64. A detour through double
  // or a narrower type would change them.
  auto small = DecodeMarketResponse(
      R"({"generated_at":-7,"houses":[{"house_id":4294967295,"items":[
          {"item_id":1,"p10":18446744073709551615,"median":2,"p90":3,"qty":4,"sold":-9223372036854775808,
           "updated_at":9223372036854775807}]}]})");
  ASSERT_OK(small);
  EXPECT_EQ(*small, (MarketResponse{-7, {{4294967295u, {{1, 18446744073709551615u, 2, 3, 4, INT64_MIN, INT64_MAX}}}}}));

  // Item lists longer than one collection chunk, in several houses.
  MarketResponse want{.GeneratedAt = 1};
  std::string text = R"({"generated_at":1,"houses":[)";
  // The IDs are deliberately out of numeric order, so sorted output would fail.
  for (uint32_t house : {113u, 110u, 116u}) {
    MarketHouse h{.HouseID = house};
    // The comma test names the first ID of the list above; putting another house first would
    // produce broken JSON. Doubled braces are fmt's escape for a literal one.
    text += fmt::format(R"({}{{"house_id":{},"items":[)", house == 113 ? "" : ",", house);
    // Chunks are reserved at 16, 16, 32, 64 and so on up to 4096, which together hold 8192 items;
    // the remaining 808 of 9000 start another one. The single-item house between two long ones
    // would show items left over from its predecessor.
    const uint32_t count = house == 110 ? 1 : 9000;
    for (uint32_t i = 0; i < count; ++i) {
      // Values follow i, so a lost, repeated or misplaced item at a chunk boundary breaks the
      // comparison. The initializer is positional and must keep the member order of MarketItem.
      h.Items.push_back({i + 1, i, i + 1, i + 2, 7, house, i * 3});
      text += fmt::format(R"({}{{"item_id":{},"p10":{},"median":{},"p90":{},"qty":7,"sold":{},"updated_at":{}}})",
                          i == 0 ? "" : ",", i + 1, i, i + 1, i + 2, house, i * 3);
    }
    text += "]}";
    want.Houses.push_back(std::move(h));
  }
  text += "]}";
  auto got = DecodeMarketResponse(text);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == want);
}

// A source that hands out text in pieces of the given size.
base::JsonSource PiecesOf(const std::string& text, size_t piece) {
  return [&text, piece, pos = size_t{0}](char* buf, size_t size) mutable -> base::Result<size_t> {
    const size_t n = std::min({piece, size, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// Items are held packed while their list is read: every value comes back as
// it was, whatever the spread of a field across a chunk of items (close
// together, spread evenly, the whole 64-bit range with signs) and for lists
// of about the chunk size.
TEST(DecodeMarketResponseTest, LargeHousesKeepEveryValue) {
  uint64_t state = 12345;
  auto next = [&state] {  // a fixed pseudo-random sequence
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state;
  };
  std::string text = R"({"houses":[)";
  const std::vector<uint32_t> counts = {4095, 4096, 4097, 12000};
  for (size_t h = 0; h < counts.size(); ++h) {
    text += fmt::format(R"({}{{"house_id":{},"items":[)", h == 0 ? "" : ",", h);
    for (uint32_t i = 0; i < counts[h]; ++i) {
      const uint64_t wide = next();
      const uint64_t spread = next() >> (next() % 64);  // magnitudes of every size
      text += fmt::format(R"({}{{"item_id":{},"p10":{},"median":{},"p90":{},"qty":{},"sold":{},"updated_at":{}}})",
                          i == 0 ? "" : ",", static_cast<uint32_t>(next()), wide, spread, i % 3 == 0 ? ~uint64_t{0} : 0,
                          i, static_cast<int64_t>(next()), i % 2 == 0 ? INT64_MIN : INT64_MAX - i);
    }
    text += "]}";
  }
  text += "]}";
  auto want = DecodeThroughTree(text);
  ASSERT_OK(want);
  auto got = DecodeMarketResponse(text);
  ASSERT_OK(got);
  ASSERT_EQ(got->Houses.size(), counts.size());
  for (size_t h = 0; h < counts.size(); ++h) {
    EXPECT_EQ(got->Houses[h].Items.size(), counts[h]);
    EXPECT_TRUE(got->Houses[h].Items == want->Houses[h].Items) << h;
  }
  auto arriving = DecodeMarketResponse(PiecesOf(text, 4000), HouseFilter{});
  ASSERT_OK(arriving);
  EXPECT_TRUE(*arriving == *want);
}

// A source that hands out text in pieces of 1,000 bytes.
base::JsonSource Pieces(const std::string& text) {
  // Refers to text without copying it, so the string must outlive the source. The read position
  // lives in the lambda, which is why it is mutable.
  return [&text, pos = size_t{0}](char* buf, size_t size) mutable -> base::Result<size_t> {
    // With a large enough buffer, 2500 bytes come out as 1000, 1000, 500 and then 0, which marks
    // the end.
    const size_t n = std::min({size_t{1000}, size, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// A broken answer gets the JSON library's message, with its line, column and
// quoted input, wherever the fault stands: after a long valid start (more
// than the decoder holds of an arriving answer), on a later line, after text
// that is not UTF-8, after containers have closed, inside long tokens.
TEST(DecodeMarketResponseTest, BrokenAnswersGetTheLibrarysMessage) {
  std::string start = "{\"generated_at\":1,\n\"houses\":[{\"house_id\":1,\"note\":\"caf\xE9 \xFF\xC3\",\"items\":[";
  for (int i = 0; i < 3000; ++i) {
    start += fmt::format(R"({}{{"item_id":{},"p10":1,"median":2,"p90":3,"qty":4,"sold":5,"updated_at":6}})",
                         i == 0 ? "" : (i % 700 == 0 ? ",\n" : ","), i);
  }
  const std::string item = R"({"item_id":1,"note":"\u00e9\xFF"})";
  const std::vector<std::string> texts = {
      start + "]}],\"x\":tru}",            // an invalid literal after containers closed
      start + "]}]}\n  , 5",               // after the end of the answer
      start + "]}]} \"x\"",                //
      start + "]}]}" + '\0' + " broken",   // a NUL byte ends the text
      start + "," + item + " \xFF]}]}",    // a byte that is not UTF-8 outside strings
      start + "," + item + ",]}]}",        // a trailing comma
      start + ",{\"item_id\" 5}]}]}",      // a missing colon
      start + ",{\"item_id\" \"5\"}]}]}",  //
      start + ",{\"item_id\":1 \"p10\":2}]}]}",
      start + ",{5:1}]}]}",             // a number as a name
      start + ",{\"item_id\":01}]}]}",  // digits after a leading zero
      start + ",{\"item_id\":1.}]}]}",  // broken numbers
      start + ",{\"item_id\":-}]}]}",
      start + ",{\"item_id\":1e+}]}]}",
      start + ",{\"item_id\":1e999}]}]}",     // beyond double
      start + ",{\"item_id\":1\n}\n 2]}]}",   // a fault right after a number and a line feed
      start + ",{\"item_id\":\"a\tb\"}]}]}",  // a control character in a string
      start + ",{\"item_id\":\"a\\x\"}]}]}",  // a bad escape
      start + ",{\"item_id\":\"\\ud800\\u0041\"}]}]}",
      start + ",{\"item_id\":\"\\udc00\"}]}]}",
      start + ",{\"item_id\":\"\\u12g4\"}]}]}",
      start + ",{\"note\":\"" + std::string(100000, 'a') + "\x01\"}]}]}",  // in a long string
      start + ",{\"note\":[" + std::string(100000, ' ') + "nul]}]}]}",     // after long white space
      start + ",{\"note\":" + std::string(100, '[') + "1 2",               // deep inside unknown members
      start + ",{\"item_id\":1,\"p10\":2",                                 // cut off
      start + ",{\"item_id\":\"abc",
      start + ",{\"item_id\":1" + '\0' + "}]}]}",  // a NUL byte inside
      "\xEF\xBB{}",                                // a broken byte-order mark
      "\xEF\xBB\xBF {\"houses\":[] x",
      "",
      "  \n  ",
      "\"abc",
      "-5 x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size() > 400 ? text.substr(text.size() - 300) : text);
    auto want = DecodeThroughTree(text);
    auto got = DecodeMarketResponse(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? "" : want.error().message());
    if (want) {
      EXPECT_TRUE(*got == *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, size_t{100000}}) {
      if (piece < 7 && text.size() > 1000) continue;  // slow, and nothing new
      auto arriving = DecodeMarketResponse(PiecesOf(text, piece), HouseFilter{});
      ASSERT_EQ(arriving.has_value(), want.has_value()) << piece;
      if (want) {
        EXPECT_TRUE(*arriving == *want) << piece;
      } else {
        EXPECT_EQ(arriving.error().message(), want.error().message()) << piece;
      }
    }
  }
}

TEST(DecodeMarketResponseTest, ArrivingAnswerKeepsTheHousesAskedFor) {
  // Zero counts as even, so a null list element, read as a house with ID 0, is kept.
  const auto keepEven = [](uint32_t id) { return id % 2 == 0; };
  struct Case {
    std::string text;
    std::vector<uint32_t> kept;  // the house IDs kept
    std::string error;           // the whole answer's error, if any
  };
  const std::vector<Case> cases = {
      {R"({"generated_at":5,"houses":[{"house_id":110,"items":[{"item_id":1}]},{"house_id":113,"items":[{"item_id":2}]},)"
       R"({"house_id":116},null]})",
       {110, 116, 0}},
      // The ID counts as given last, also when it comes after the items.
      {R"({"houses":[{"items":[{"item_id":1}],"house_id":113,"house_id":110},{"house_id":110,"house_id":113}]})",
       {110}},
      // A house that is not kept is still checked: its error fails the answer.
      {R"({"houses":[{"house_id":110},{"house_id":113,"items":[{"item_id":-1}]}]})",
       {},
       "houses[1]: items[0]: item_id: cannot unmarshal number -1 into uint32"},
      {R"({"houses":[{"house_id":113,"items":[1,)", {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    // The lambda becomes a temporary HouseFilter that lasts until the end of this statement; the
    // decoder only points to it, and is gone by then.
    auto got = DecodeMarketResponse(Pieces(c.text), keepEven);
    auto whole = DecodeMarketResponse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(got.error().message(), whole.error().message());
      // The kept list plays no part in a failing case.
      continue;
    }
    ASSERT_OK(got) << c.text;
    ASSERT_OK(whole);
    std::vector<uint32_t> kept;
    MarketResponse want = *whole;
    // erase_if leaves the remaining houses in answer order. The ID list checks the selection
    // against the table, this copy checks the contents too.
    std::erase_if(want.Houses, [&](const MarketHouse& h) { return !keepEven(h.HouseID); });
    for (const auto& h : got->Houses) kept.push_back(h.HouseID);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_TRUE(*got == want) << c.text;
  }
  // Without a filter every house is kept.
  auto all = DecodeMarketResponse(Pieces(cases[0].text), HouseFilter{});
  // The decoder tests for an empty filter before calling it, since calling an empty std::function
  // throws. House 113, dropped above, is back, which makes four houses.
  ASSERT_OK(all);
  EXPECT_TRUE(*all == *DecodeMarketResponse(cases[0].text));
}

}  // namespace
}  // namespace watcher
