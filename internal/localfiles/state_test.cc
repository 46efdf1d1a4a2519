/*
 * Checks the upload record in memory and on disk: the exact text saved, what loading accepts or
 * refuses, how accepted uploads change an entry, and how entries are keyed and found again. The
 * file tests save or write text into a temporary directory and read it back through LoadState. The
 * others call the key, lookup and Record functions directly on records built in place. Together
 * they pin the file format, so a changed member name or default shows up here first.
 */
#include "internal/localfiles/state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// The empty record from a missing file can be saved straight away, and a default record with
// version 0 produces the same bytes.
TEST(StateTest, MissingFileIsAnEmptyStateAndSavesAsSuch) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  auto [state, found] = LoadState(path);
  ASSERT_OK(state);
  EXPECT_FALSE(found);
  EXPECT_EQ((*state)->Version, 1);
  EXPECT_TRUE((*state)->Accounts.empty());
  // Two steps to the record: the first star takes the shared pointer out of the result, the second
  // the record out of the pointer.
  ASSERT_OK(SaveState(path, **state));
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1,\n  \"accounts\": {}\n}\n");
#ifndef _WIN32
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
#endif
  PersistedState blank;  // version 0 and no accounts
  ASSERT_OK(SaveState(path, blank));
  EXPECT_EQ(blank.Version, 1);
  EXPECT_EQ(ReadFile(path), "{\n  \"version\": 1,\n  \"accounts\": {}\n}\n");
}

// One entry has hardly anything set and the other nearly everything, which shows which members are
// always written and which are left out when empty.
TEST(StateTest, ExactLayout) {
  PersistedState state;  // version 0: saving sets it in the caller's record
  AccountState fresh;
  fresh.Account = "Zweit";
  fresh.SVPath = "/wow/WTF/Account/Zweit/SavedVariables/AmberVale.lua";
  // Stored under "zweit", trimmed and lower-cased, while the account member keeps its spelling. It
  // is added first but written second, because entries are ordered by key.
  state.Accounts[accountStateKey(" Zweit ")] = fresh;

  AccountState uploaded;
  uploaded.Account = "Main";
  uploaded.SVPath = "C:\\WoW\\AmberVale.lua";
  uploaded.HasUploaded = true;
  uploaded.UploadState.LastMarker = {1765689600, "0123456789abcdef"};
  uploaded.UploadState.OpenNameGaps = {3, 7};
  uploaded.UploadState.SentNameIDs = {1};
  uploaded.LastUploadAt = *base::Time::ParseRFC3339("2026-12-14T06:00:00.25Z");
  // The upload time is set while the ID is zero: each member is left out on its own value, not as
  // a group.
  uploaded.LastUploadID = 0;  // zero counts are left out
  uploaded.LastNewEvents = 0;
  uploaded.LastMinutesGranted = 12;
  uploaded.LastNamesUploadAt = *base::Time::ParseRFC3339("2026-12-14T07:00:00Z");
  uploaded.LastError = "x";
  state.Accounts[accountStateKey("MAIN")] = uploaded;

  TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_OK(SaveState(path, state));
  EXPECT_EQ(state.Version, 1);
  EXPECT_EQ(ReadFile(path), R"({
  "version": 1,
  "accounts": {
    "main": {
      "account": "Main",
      "sv_path": "C:\\WoW\\AmberVale.lua",
      "has_uploaded": true,
      "upload_state": {
        "last_marker": {
          "timestamp": 1765689600,
          "content_hash": "0123456789abcdef"
        },
        "open_name_gaps": [
          3,
          7
        ],
        "sent_name_ids": [
          1
        ]
      },
      "last_upload_at": "2026-12-14T06:00:00.25Z",
      "last_minutes_granted": 12,
      "last_names_upload_at": "2026-12-14T07:00:00Z",
      "last_error": "x"
    },
    "zweit": {
      "account": "Zweit",
      "sv_path": "/wow/WTF/Account/Zweit/SavedVariables/AmberVale.lua",
      "has_uploaded": false,
      "upload_state": {
        "last_marker": {
          "timestamp": 0,
          "content_hash": ""
        }
      }
    }
  }
}
)");
  auto loaded = LoadState(path).record;
  ASSERT_OK(loaded);
  const AccountState& main = (*loaded)->Accounts.at("main");
  EXPECT_EQ(main.UploadState, uploaded.UploadState);
  EXPECT_EQ(main.LastUploadAt, uploaded.LastUploadAt);
  EXPECT_EQ(main.LastNamesUploadAt, uploaded.LastNamesUploadAt);
  EXPECT_EQ(main.LastMinutesGranted, 12);
  // A time absent from the file comes back as unset, not as a zero time.
  EXPECT_FALSE((*loaded)->Accounts.at("zweit").LastUploadAt.has_value());
  // Encoding the loaded record gives the same bytes, so loading and saving without a change leaves
  // the content of the file alone.
  EXPECT_EQ(EncodeState(**loaded), ReadFile(path));
}

// Each case applies one Record method to a starting entry and compares the whole result.
TEST(StateTest, AcceptedUploadsUpdateTheEntry) {
  const base::Time earlier = *base::Time::ParseRFC3339("2026-12-14T05:00:00Z");
  const base::Time at = *base::Time::ParseRFC3339("2026-12-14T06:00:00Z");
  const watcher::ScanMarker marker{200, "00000000000000b2"};
  // An entry after an earlier events upload and a failure since.
  const AccountState before{
      .Account = "Main",
      .SVPath = "/wow/AmberVale.lua",
      .HasUploaded = true,
      .UploadState = {.LastMarker = {100, "00000000000000a1"}, .OpenNameGaps = {3, 7}, .SentNameIDs = {1}},
      .LastUploadAt = earlier,
      .LastUploadID = 4,
      .LastNewEvents = 2,
      .LastMinutesGranted = 5,
      .LastError = "upload rejected"};
  // The record functions capture marker and at by reference, which works because both outlive the
  // loop below.
  struct Case {
    std::string name;
    AccountState start;
    std::function<void(AccountState&)> record;
    AccountState want;
  };
  const std::vector<Case> cases = {
      {"first events upload",
       AccountState{.Account = "Main"},
       [&](AccountState& e) {
         // The gaps arrive unsorted and with 9 twice; they are kept as {3, 9}, sorted and without
         // the duplicate.
         e.RecordEventsUpload(marker, {9, 3, 9}, at, 17, 6, 30);
       },
       {.Account = "Main",
        .HasUploaded = true,
        .UploadState = {.LastMarker = marker, .OpenNameGaps = {3, 9}},
        .LastUploadAt = at,
        .LastUploadID = 17,
        .LastNewEvents = 6,
        .LastMinutesGranted = 30}},
      // The names already sent stay sent, and are no open gaps again.
      {"later events upload",
       before,
       [&](AccountState& e) {
         // ID 1 was sent before, so of {1, 8} only 8 becomes open, and the old gaps 3 and 7 are
         // gone because the new answer replaces them. The two zeros must overwrite the earlier 2
         // and 5, which is why the expected entry does not list those figures.
         e.RecordEventsUpload(marker, {1, 8}, at, 18, 0, 0);
       },
       {.Account = "Main",
        .SVPath = "/wow/AmberVale.lua",
        .HasUploaded = true,
        .UploadState = {.LastMarker = marker, .OpenNameGaps = {8}, .SentNameIDs = {1}},
        .LastUploadAt = at,
        .LastUploadID = 18}},
      // The events' figures stay those of the last events upload.
      {"names upload",
       before,
       [&](AccountState& e) {
         // ID 3 was just sent, so it moves to the sent names although the answer still lists it,
         // and 7 stays open. The marker stays at 100, because a names upload says nothing about
         // events.
         e.RecordNamesUpload({3}, {3, 7}, at);
       },
       {.Account = "Main",
        .SVPath = "/wow/AmberVale.lua",
        .HasUploaded = true,
        .UploadState = {.LastMarker = {100, "00000000000000a1"}, .OpenNameGaps = {7}, .SentNameIDs = {1, 3}},
        .LastUploadAt = earlier,
        .LastUploadID = 4,
        .LastNewEvents = 2,
        .LastMinutesGranted = 5,
        .LastNamesUploadAt = at}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, as the cases are const.
    AccountState entry = c.start;
    c.record(entry);
    // Compares every member through the defaulted operator==, so a Record method that touches a
    // member it should leave alone fails too. Where a case starts from an entry with "upload
    // rejected", this also proves that the error was cleared.
    EXPECT_EQ(entry, c.want);
  }
}

TEST(StateTest, AccountKey) {
  EXPECT_EQ(accountStateKey("Main"), "main");
  EXPECT_EQ(accountStateKey("  MAIN \t"), "main");
  // Spaces inside the name are part of the key; trimming affects the ends alone.
  EXPECT_EQ(accountStateKey("Zweit Konto"), "zweit konto");
}

// An empty folder gives the plain account key, while the same account name in two folders gives
// two different keys.
TEST(StateTest, EntryKeysWithSeveralVersionFolders) {
  EXPECT_EQ(AccountEntryKey(" 12345678#1 ", ""), "12345678#1");
  EXPECT_EQ(AccountEntryKey("12345678#1", "C:\\Games\\World of Warcraft\\_classic_"),
            "12345678#1|c:\\games\\world of warcraft\\_classic_");
  EXPECT_NE(AccountEntryKey("A", "/wow/_retail_"), AccountEntryKey("A", "/wow/_classic_"));
}

// Follows one entry through a change of configuration and back: from the plain key to the key with
// a folder, then to the plain key again. Its upload history must survive both moves.
TEST(StateTest, AnEntryIsFoundByItsKeyOrElseByItsFileAndTakenOver) {
  const std::string retail = "C:\\WoW\\_retail_\\WTF\\Account\\A\\SavedVariables\\AmberVale.lua";
  const std::string classic = "C:\\WoW\\_classic_\\WTF\\Account\\A\\SavedVariables\\AmberVale.lua";
  const std::string multiRetail = AccountEntryKey("A", "C:\\WoW\\_retail_");
  const std::string multiClassic = AccountEntryKey("A", "C:\\WoW\\_classic_");
  // The same path in capitals, to show that the lookup by path ignores letter case.
  std::string upper = retail;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PersistedState state;
  // The plain key "a" is the form used while a single version folder is watched.
  state.Accounts["a"] = AccountState{.Account = "A", .SVPath = retail, .HasUploaded = true};

  // The main folder: the retail file finds the entry written for the version
  // folder alone (its path in another letter case); the classic file none.
  EXPECT_EQ(FindAccountEntry(state, multiRetail, upper), &state.Accounts["a"]);
  // Account A exists in both folders, but the path differs, so the classic file must not inherit
  // the retail history.
  EXPECT_EQ(FindAccountEntry(state, multiClassic, classic), nullptr);
  // Returns the key the entry had before, not the new one.
  EXPECT_EQ(AdoptAccountEntry(state, multiRetail, retail), "a");
  EXPECT_EQ(AdoptAccountEntry(state, multiClassic, classic), std::nullopt);
  // Still one entry: adopting moves it and leaves nothing under the old key. The failed adoption
  // of the classic file has added nothing either.
  ASSERT_EQ(state.Accounts.size(), 1u);
  EXPECT_TRUE(state.Accounts.at(multiRetail).HasUploaded);
  // A second entry with its own path, which the move back must leave alone.
  state.Accounts[multiClassic] = AccountState{.Account = "A (Classic)", .SVPath = classic};

  // Back to the version folder: the entry returns to its plain key, the
  // classic one stays as it is.
  EXPECT_EQ(AdoptAccountEntry(state, "a", retail), multiRetail);
  EXPECT_TRUE(state.Accounts.at("a").HasUploaded);
  EXPECT_EQ(state.Accounts.at(multiClassic).Account, "A (Classic)");
  EXPECT_EQ(state.Accounts.size(), 2u);
  // An entry under the key itself is kept, whatever its path.
  EXPECT_EQ(AdoptAccountEntry(state, "a", classic), std::nullopt);
  // The entry under "a" holds the retail path, yet it is returned for the classic one, because the
  // key is tried before the path.
  EXPECT_EQ(FindAccountEntry(state, "a", classic), &state.Accounts.at("a"));
}

// Member names match in any letter case ("Version", "Account"), and unknown members such as
// "extra" and "x" are ignored.
TEST(StateTest, LoadIsLenientAndDropsNullEntries) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  WriteFile(
      path,
      R"({"Version": 1, "accounts": {"a": null, "b": {"Account": "B", "extra": [1], "has_uploaded": true}}, "x": 1})");
  auto state = LoadState(path).record;
  ASSERT_OK(state);
  // Entry "a" was null and is dropped, which leaves "b" alone.
  EXPECT_EQ((*state)->Accounts.size(), 1u);
  EXPECT_EQ((*state)->Accounts.at("b").Account, "B");
  EXPECT_TRUE((*state)->Accounts.at("b").HasUploaded);
  // Accounts that are missing, and below those that are null, both load as an empty record and not
  // as an error.
  WriteFile(path, R"({"version": 1})");
  EXPECT_TRUE((*LoadState(path).record)->Accounts.empty());
  WriteFile(path, R"({"version": 1, "accounts": null})");
  EXPECT_TRUE((*LoadState(path).record)->Accounts.empty());
}

// Every bad text must give an error and stay on disk unchanged, so a file that cannot be
// understood is still there to be repaired.
TEST(StateTest, LoadErrorsAndNothingIsOverwritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "{}" parses but leaves the version at 0, so it fails the version check and not the parsing.
  // The entries with a string for has_uploaded and with -1 among the unsigned gap IDs show that a
  // single bad account fails the whole file.
  const Case cases[] = {
      {"{\"version\": 2}", "unsupported state version 2 (want 1)"},
      {"{}", "unsupported state version 0 (want 1)"},
      {"not json", "parse state "},
      {"{\"version\": 1, \"accounts\": {\"a\": {\"has_uploaded\": \"yes\"}}}", "parse state "},
      {"{\"version\": 1, \"accounts\": {\"a\": {\"upload_state\": {\"open_name_gaps\": [-1]}}}}", "parse state "},
      {"{\"version\": 1, \"accounts\": [", "parse state "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Join("state.json");
    WriteFile(path, c.text);
    auto [state, found] = LoadState(path);
    EXPECT_THAT(state, IsErrorWith(c.error)) << c.text;
    // The file was there, so found is true even though no record came out of it; this sets a
    // broken file apart from a missing one.
    EXPECT_TRUE(found);
    if (c.error.starts_with("parse")) {
      // Parse errors carry the path, so the user can tell which file to look at.
      EXPECT_THAT(state, IsErrorWith("parse state " + path + ": "));
    }
    EXPECT_EQ(ReadFile(path), c.text);
  }
}

}  // namespace
}  // namespace localfiles
