/*
 * Checks the two transitions of UploadState, the list helper beneath them and the JSON form.
 * Expected lists are written out in full, so order, repeats and zeros are all covered by plain
 * equality.
 */
#include "internal/watcher/upload_state.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace watcher {
namespace {

constexpr std::string_view kHash = "0123456789abcdef";

TEST(UploadStateTest, Transitions) {
  UploadState s;
  s.LastMarker = {1, "old"};
  s.SentNameIDs = {4};
  s.OpenNameGaps = {2, 7, 8};
  // Sent {4} plus the included {7, 2} gives {2, 4, 7}. The answer still asks for 7, but 7 has just
  // been sent, so only 8 stays open.
  UploadState names = s.WithNamesUploaded({7, 2}, {8, 7});
  EXPECT_EQ(names.SentNameIDs, (std::vector<uint32_t>{2, 4, 7}));
  EXPECT_EQ(names.OpenNameGaps, std::vector<uint32_t>{8});
  EXPECT_EQ(names.LastMarker, s.LastMarker);
  EXPECT_EQ(s.SentNameIDs, std::vector<uint32_t>{4});  // the old record is untouched
  // 8 was open before, yet an answer without gaps clears it, because old gaps are not carried
  // over.
  EXPECT_TRUE(s.WithNamesUploaded({7, 2}, {}).OpenNameGaps.empty());

  UploadState broken;  // as a hand-edited state file may hold it
  broken.SentNameIDs = {10, 0, 10};
  broken.OpenNameGaps = {99};
  // The stored {10, 0, 10} shrinks to {10} before it filters the gaps, and the old gap 99
  // disappears.
  UploadState events = broken.WithEventsUploaded({5, std::string(kHash)}, {10, 4, 4, 0});
  EXPECT_EQ(events.OpenNameGaps, std::vector<uint32_t>{4});
  EXPECT_EQ(events.SentNameIDs, std::vector<uint32_t>{10});
  EXPECT_EQ(events.LastMarker, (ScanMarker{5, std::string(kHash)}));
  EXPECT_TRUE(broken.WithEventsUploaded({}, {}).OpenNameGaps.empty());

  // The largest 32-bit value must sort last, which a signed comparison would break by treating it
  // as -1.
  EXPECT_EQ(normalizeUint32Set({9, 0, 3, 9, 4294967295u, 1}, {1, 0}), (std::vector<uint32_t>{3, 9, 4294967295u}));
  EXPECT_TRUE(normalizeUint32Set({}, {1}).empty());
}

TEST(UploadStateTest, JSON) {
  UploadState s;
  s.LastMarker = {1765689600, std::string(kHash)};
  std::string out;
  base::JsonWriter w(out);
  WriteUploadState(w, s);
  EXPECT_EQ(out, R"({"last_marker":{"timestamp":1765689600,"content_hash":"0123456789abcdef"}})");
  s.OpenNameGaps = {3};
  s.SentNameIDs = {1, 2};
  out.clear();
  base::JsonWriter w2(out);
  WriteUploadState(w2, s);
  EXPECT_EQ(out, R"({"last_marker":{"timestamp":1765689600,"content_hash":"0123456789abcdef"},)"
                 R"("open_name_gaps":[3],"sent_name_ids":[1,2]})");
  UploadState back;
  ASSERT_OK(ReadValue(*base::ParseJson(out), back));
  EXPECT_EQ(back, s);
  // The error must name the failing element by list and index, not merely report a bad file.
  EXPECT_THAT(ReadValue(*base::ParseJson(R"({"open_name_gaps":[-1]})"), back), IsErrorWith("open_name_gaps[0]"));
}

}  // namespace
}  // namespace watcher
