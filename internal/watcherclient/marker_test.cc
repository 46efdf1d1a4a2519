/*
 * Tests the upload decision and the small rules it is built from. The table test crosses marker,
 * events, names and state and checks both the flags and the reason; the later tests pin the hash
 * form, the unresolved events, the role of the timestamp and the filtering of pending names. None
 * of them needs a file, as SavedVariables and UploadState are filled in by hand.
 */
#include "internal/watcherclient/marker.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace watcherclient {
namespace {

constexpr std::string_view kHash = "0123456789abcdef";
// Also a valid hash, so a case using it differs from kHash in value only, not in form.
constexpr std::string_view kOtherHash = "fedcba9876543210";

SVEvent Resolved() {
  SVEvent e;
  e.HouseID = "Eastwind_Horde";
  e.Ruleset = "PvP";
  e.EventHash = "aaaaaaaaaaaaaaaa";
  return e;
}

// Differs from Resolved() in the house alone, so the house is what makes the event unresolved.
SVEvent Unresolved() {
  SVEvent e = Resolved();
  e.HouseID = "unresolved";
  return e;
}

TEST(MarkerTest, DecisionTable) {
  enum Marker { kValid, kBadHash, kNoMarker, kNegative };
  struct Case {
    std::string name;
    Marker marker;
    bool uploadableEvent;
    bool pendingNames;  // an open gap that the file names
    // False passes a null state; sameHash and pendingNames then have no effect, though the local
    // state is still filled.
    bool state;
    bool sameHash;
    bool due, events, names;
    UploadReason reason;
  };
  const Case cases[] = {
      {"invalid hash", kBadHash, true, true, true, false, false, false, false, UploadReason::kInvalidMarker},
      {"no marker", kNoMarker, true, false, false, false, false, false, false, UploadReason::kInvalidMarker},
      {"negative timestamp", kNegative, true, false, false, false, false, false, false, UploadReason::kInvalidMarker},
      {"nothing uploadable, first run", kValid, false, false, false, false, false, false, false,
       UploadReason::kNoUploadableData},
      {"nothing uploadable, with state", kValid, false, false, true, false, false, false, false,
       UploadReason::kNoUploadableData},
      {"first upload", kValid, true, false, false, false, true, true, false, UploadReason::kFirstUpload},
      {"first upload ignores names", kValid, true, true, false, false, true, true, false, UploadReason::kFirstUpload},
      {"events changed", kValid, true, false, true, false, true, true, false, UploadReason::kEventsChanged},
      {"events and names", kValid, true, true, true, false, true, true, true, UploadReason::kEventsAndNames},
      {"names, events unchanged", kValid, true, true, true, true, true, false, true, UploadReason::kNamesResolved},
      {"names, no uploadable events", kValid, false, true, true, false, true, false, true,
       UploadReason::kNamesResolved},
      {"no change", kValid, true, false, true, true, false, false, false, UploadReason::kNoChange},
  };
  for (const auto& c : cases) {
    SavedVariables sv;
    sv.FormatVersion = 1;
    if (c.marker != kNoMarker) {
      // The bad hash has 16 hex digits like the good one and fails for its capitals alone. 0 is
      // the lowest timestamp that passes.
      sv.LastScanMarker = watcher::ScanMarker{c.marker == kNegative ? -1 : 0,
                                              std::string(c.marker == kBadHash ? "0123456789ABCDEF" : kHash)};
    }
    // Each case has an unresolved event, so those expecting kNoUploadableData show that having
    // events is not enough.
    sv.AGHEvents = {Unresolved()};
    if (c.uploadableEvent) sv.AGHEvents.push_back(Resolved());
    // The file names item 5 in each case; whether that name is pending depends on the gap set in
    // state below.
    sv.ResolvedItemNames = {{5, "Kupfererz"}};
    watcher::UploadState state;
    // 99 differs from the marker's timestamp in each case, so an expected kNoChange can only come
    // from the hash.
    state.LastMarker = {99, std::string(c.sameHash ? kHash : kOtherHash)};
    if (c.pendingNames) state.OpenNameGaps = {5};
    auto [due, d] = ShouldUpload(sv, c.state ? &state : nullptr);
    EXPECT_EQ(due, c.due) << c.name;
    EXPECT_EQ(d.UploadEvents, c.events) << c.name;
    EXPECT_EQ(d.UploadNames, c.names) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name << ": " << UploadReasonText(d.Reason);
    EXPECT_EQ(d.PendingNameIDs, c.names ? std::vector<uint32_t>{5} : std::vector<uint32_t>{}) << c.name;
  }
}

TEST(MarkerTest, MarkerAndEventRules) {
  // In turn: 15 characters, 17, a capital F, and a g, which is no hex digit.
  for (std::string_view h : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeF", "0123456789abcdeg"}) {
    EXPECT_FALSE(isValidHex16Lower(h)) << h;
  }
  EXPECT_TRUE(isValidHex16Lower(kHash));

  struct Case {
    std::string house, ruleset;
    bool unresolved;
  };
  // The words are compared with case: "Unresolved" passes as a house and "Unknown" as a ruleset,
  // unlike their lower-case forms.
  const Case cases[] = {
      {"Eastwind_Horde", "PvP", false},
      {"", "PvP", true},
      {"unresolved", "PvP", true},
      {"Unresolved", "PvP", false},
      {"_Horde", "PvP", true},
      {"Eastwind_Horde", "", true},
      {"Eastwind_Horde", "unknown", true},
      {"Eastwind_Horde", "Unknown", false},
  };
  for (const auto& c : cases) {
    SVEvent e;
    e.HouseID = c.house;
    e.Ruleset = c.ruleset;
    EXPECT_EQ(isUnresolvedEvent(e), c.unresolved) << c.house << "/" << c.ruleset;
  }
}

TEST(MarkerTest, NewTimestampWithSameHashIsNoChange) {
  SavedVariables sv;
  // The scan is newer than the recorded one, 2000 against 1000, yet nothing is due because the
  // hash is the same.
  sv.LastScanMarker = watcher::ScanMarker{2000, std::string(kHash)};
  sv.AGHEvents = {Resolved()};
  watcher::UploadState state;
  state.LastMarker = {1000, std::string(kHash)};
  auto [due, d] = ShouldUpload(sv, &state);
  EXPECT_FALSE(due);
  EXPECT_EQ(d.Reason, UploadReason::kNoChange);
}

TEST(MarkerTest, PendingResolvedNames) {
  watcher::UploadState state;
  // One entry for each way out: 5 is repeated, 0 is no item, 3 was sent and 9 has a blank name. A
  // single 5 remains.
  state.OpenNameGaps = {5, 0, 3, 5, 9};
  state.SentNameIDs = {3};
  std::map<uint32_t, std::string> names = {{3, "A"}, {5, "B"}, {9, "   "}};
  EXPECT_EQ(pendingResolvedNameIDs(names, &state), std::vector<uint32_t>{5});
  state.OpenNameGaps = {12, 7};
  // The name of 12 starts with an ideographic space, U+3000, but has a letter after it and so
  // counts as resolved. The gaps were given as 12, 7 and must come back ascending.
  names = {{7, "x"}, {12, "\xe3\x80\x80y"}};
  EXPECT_EQ(pendingResolvedNameIDs(names, &state), (std::vector<uint32_t>{7, 12}));
  state.OpenNameGaps.clear();
  EXPECT_TRUE(pendingResolvedNameIDs(names, &state).empty());
  EXPECT_TRUE(pendingResolvedNameIDs(names, nullptr).empty());
}

}  // namespace
}  // namespace watcherclient
