/*
 * Runs AtomicReplaceFile and RemoveStaleTempFiles against real files in temporary directories and
 * checks the returned status, the target's content and the exact directory listing. The fixture
 * puts the same old target into a new directory for each test, so the tests share no files.
 * Failures come from hooks in the options: inject stands in at a numbered step, the callbacks
 * around the rename refuse, and remove fails for chosen names. Time is replaced as well: wait
 * records or drops the pauses between rename tries, and clock gives the sweep its present moment.
 * Several tests loop over a table of cases and rely on the target being back at its old content
 * before the next case.
 */
#include "internal/base/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>

#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// A target with old content in a temporary directory.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path_, "old content"); }
  // The target is as before and alone in its directory.
  void ExpectUntouched() {
    // The listing is compared as a whole, so a forgotten temporary file fails the check just as a
    // changed target does.
    EXPECT_EQ(ReadFile(path_), "old content");
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  }

  // Must stay declared before path_, whose initializer calls dir_.Join(); members are initialized
  // in declaration order.
  TempDir dir_;
  std::string path_ = dir_.Join("AmberVale.lua");
};

TEST_F(AtomicFileTest, InterruptedWriteKeepsOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    AtomicWriteStep step;
    // Only a part of the expected error. The rename message has the temporary file's varying name
    // in its middle, so that case matches from " -> " on, and the check after the loop covers the
    // beginning.
    std::string message;
  };
  const Case cases[] = {
      {AtomicWriteStep::kCreateDir, "create target dir " + dir_.path().string() + ": injected failure"},
      {AtomicWriteStep::kCreate, "create temp file in " + dir_.path().string() + ": injected failure"},
      {AtomicWriteStep::kWrite, "write temp file: injected failure"},
      {AtomicWriteStep::kSync, "sync temp file: injected failure"},
      {AtomicWriteStep::kClose, "close temp file: injected failure"},
      {AtomicWriteStep::kRename, " -> " + path_ + ": injected failure"},
  };
  for (const Case& c : cases) {
    std::vector<AtomicWriteStep> seen;
    // inject is called with every step as it is reached, and an error it returns counts as that
    // step's failure. Recording the step first puts the failing one last in seen.
    auto st = AtomicReplaceFile(path_, "new content", {.inject = [&](AtomicWriteStep s) -> Status {
                                  seen.push_back(s);
                                  if (s == c.step) return std::unexpected(Error("injected failure"));
                                  return Ok();
                                }});
    EXPECT_THAT(st, IsErrorWith(c.message)) << c.message;
    EXPECT_EQ(seen.back(), c.step);
    // Enumerator values count from zero in call order: a failure at the step with value 3 means
    // three calls before it, so four in all. For kRename this also shows that a plain Error is not
    // tried again, since a second try would add an entry.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.step) + 1);  // the steps come in order, none after a failure
    // Also the precondition of the next case: the target is never rewritten inside the loop.
    ExpectUntouched();
  }
  // The rename names the temporary file, whose name has the default prefix.
  EXPECT_THAT(AtomicReplaceFile(path_, "x", {.inject = [](AtomicWriteStep s) -> Status {
                                  if (s == AtomicWriteStep::kRename) return std::unexpected(Error("no"));
                                  return Ok();
                                }}),
              IsErrorWith("rename " + dir_.Join(".ambervale-")));
}

TEST_F(AtomicFileTest, StreamedContentFailingHalfwayKeepsOldFile) {
  // This overload takes a producer that hands over the content piece by piece. Its own error gets
  // the same "write temp file: " prefix as a failing write, and the part already written never
  // reaches the target.
  auto st = AtomicReplaceFile(path_, [](const ContentWriter& write) -> Status {
    RETURN_IF_ERROR(write("first half, "));
    return std::unexpected(Error("producer gave up"));
  });
  EXPECT_THAT(st, IsError("write temp file: producer gave up"));
  ExpectUntouched();

  // The same route with a producer that succeeds: the pieces end up in the file in the order
  // written, with nothing between them.
  ASSERT_OK(AtomicReplaceFile(path_, [](const ContentWriter& write) -> Status {
    RETURN_IF_ERROR(write("one, "));
    return write("two");
  }));
  EXPECT_EQ(ReadFile(path_), "one, two");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST_F(AtomicFileTest, CreatesTheDirectoryAndReplacesTheFile) {
  // None of these three folders exists yet, so the first write has to create the whole chain; the
  // second finds both the folders and the target in place.
  std::string path = JoinPath(dir_.path().string(), "WTF", "Account", "A");
  path = JoinPath(path, "AmberVale.lua");
  ASSERT_OK(AtomicReplaceFile(path, "one"));
  ASSERT_OK(AtomicReplaceFile(path, "two"));
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(ListDir(dir_.path() / "WTF" / "Account" / "A"), std::vector<std::string>{"AmberVale.lua"});
  // A directory in the target's place: the rename fails and nothing is left.
  std::string blocked = dir_.Join("blocked");
  // Writing a file below it makes "blocked" a directory, which a rename of a regular file cannot
  // replace.
  WriteFile(std::filesystem::path(blocked) / "inside", "x");
  EXPECT_THAT(AtomicReplaceFile(blocked, "data"), IsErrorWith("rename "));
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"AmberVale.lua", "WTF", "blocked"}));
  // A file in the way of the directory.
  EXPECT_THAT(AtomicReplaceFile(JoinPath(path_, "sub", "x"), "data"),
              IsErrorWith("create target dir " + JoinPath(path_, "sub") + ": "));
}

// The settings callers choose: the temporary file's name, its mode, their
// own directory step and the steps around the rename, in order.
TEST_F(AtomicFileTest, OptionsShapeTheSteps) {
  // Filled by the hooks in the order they run, so one comparison checks order, arguments and that
  // each ran exactly once.
  std::vector<std::string> calls;
  AtomicWriteOptions options{
      .tempPrefix = ".custom-",
      .createDir = [&](const std::string& dir) -> Status {
        // A caller's createDir is called even though the directory exists, so it has to accept
        // that.
        calls.push_back("create_dir " + dir);
        return MkdirAll(dir, 0700);
      },
      .prepareTemp = [&](const std::string& tmp) -> Status {
        // The name is left out of the log because its middle part is not fixed; prefix and suffix
        // are checked here instead.
        calls.push_back("prepare_temp");
        EXPECT_TRUE(tmp.starts_with(dir_.Join(".custom-"))) << tmp;
        EXPECT_TRUE(tmp.ends_with(".tmp")) << tmp;
        return Ok();
      },
      .afterRename = [&](const std::string& path) -> Status {
        calls.push_back("after_rename " + path);
        // Reading the new content through the target's path proves that the rename has already
        // happened.
        EXPECT_EQ(ReadFile(path), "new");
        return Ok();
      },
  };
  ASSERT_OK(AtomicReplaceFile(path_, "new", options));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"create_dir " + dir_.path().string(), "prepare_temp", "after_rename " + path_}));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});

  // The mode reaches the file (read-only is what both platforms can show).
  const std::string readOnly = dir_.Join("read-only.lua");
  ASSERT_OK(AtomicReplaceFile(readOnly, "x", {.fileMode = 0400}));
  // 0222 selects the write bits of owner, group and others; 0400 & 0222 is 0.
  EXPECT_EQ(Stat(readOnly)->mode & 0222, 0u);
  // Windows does not delete a read-only file, so it is made writable first.
  ASSERT_OK(Chmod(readOnly, 0600));
  ASSERT_OK(Remove(readOnly));

  // The callers' errors come back as they are; a failed preparation leaves
  // no temporary file, a failure after the rename the new content.
  options.createDir = [](const std::string&) -> Status { return std::unexpected(Error("dir refused")); };
  // IsError gets the bare text here, without the "create target dir" prefix that an injected
  // failure of the same step carries.
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("dir refused"));
  // Each hook is cleared before the next is set, so that the expected error can only come from the
  // one under test. The first afterRename stays set meanwhile and would fail its own check on
  // "newer", but these calls end before reaching it.
  options.createDir = nullptr;
  options.prepareTemp = [](const std::string&) -> Status { return std::unexpected(Error("temp refused")); };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("temp refused"));
  EXPECT_EQ(ReadFile(path_), "new");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  options.prepareTemp = nullptr;
  options.beforeRename = [&](const std::string& target) -> Status {
    // beforeRename is given the target's path, while prepareTemp gets the temporary file's.
    EXPECT_EQ(target, path_);
    return std::unexpected(Error("changed meanwhile"));
  };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("changed meanwhile"));
  EXPECT_EQ(ReadFile(path_), "new");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  options.beforeRename = nullptr;
  options.afterRename = [](const std::string&) -> Status { return std::unexpected(Error("restrict refused")); };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("restrict refused"));
  // An error from afterRename does not mean that nothing changed: the new content is already in
  // place and is not rolled back.
  EXPECT_EQ(ReadFile(path_), "newer");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
}

// The game's file: its mode stays, and a link to it stays a link whose file
// gets the new content in its own folder.
TEST_F(AtomicFileTest, TargetKeepsItsModeAndLinksStay) {
  const AtomicWriteOptions keep{.keepTargetMode = true, .throughLinks = true};
  ASSERT_OK(Chmod(path_, 0644));
  // Read back instead of written as a constant, since the platform may not store all the bits that
  // were asked for.
  const uint32_t gameMode = Stat(path_)->mode;  // 0644; on Windows what the read-only flag allows
  ASSERT_OK(AtomicReplaceFile(path_, "new content", keep));
  EXPECT_EQ(ReadFile(path_), "new content");
  EXPECT_EQ(Stat(path_)->mode, gameMode);
  // Without the option the target takes file_mode, as before.
  ASSERT_OK(AtomicReplaceFile(path_, "mine", {.fileMode = 0400}));
  EXPECT_EQ(Stat(path_)->mode & 0222, 0u);
  // Puts back the mode that gameMode stands for; the write through the link is compared with it
  // below.
  ASSERT_OK(Chmod(path_, 0644));

  // With an error code, a system that refuses symbolic links skips the rest of the test instead of
  // throwing. The checks above have run by then.
  std::error_code ec;
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const std::string linked = (elsewhere / "AmberVale.lua").string();
  std::filesystem::create_symlink(path_, linked, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_OK(AtomicReplaceFile(linked, "through the link", keep));
  // Lstat describes the link itself; Stat would follow it and could not tell whether the link
  // survived.
  EXPECT_TRUE(Lstat(linked)->isLink);
  EXPECT_EQ(ReadFile(path_), "through the link");
  EXPECT_EQ(Stat(path_)->mode, gameMode);
  // Both folders are listed, because a temporary file could be left beside the link as well as
  // beside its target.
  EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{"AmberVale.lua"});
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"AmberVale.lua", "elsewhere"}));

  // A link to nothing is refused before anything is written.
  const std::string dangling = (elsewhere / "dangling.lua").string();
  std::filesystem::create_symlink(dir_.path() / "missing.lua", dangling, ec);
  // A failure here is an error rather than a reason to skip: the first link has shown that links
  // work.
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_THAT(AtomicReplaceFile(dangling, "x", keep), IsErrorWith("resolve link " + dangling + ": "));
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"AmberVale.lua", "elsewhere"}));
  EXPECT_EQ(ListDir(elsewhere), (std::vector<std::string>{"AmberVale.lua", "dangling.lua"}));
  // Without through_links the link itself is replaced, as before.
  ASSERT_OK(AtomicReplaceFile(linked, "over the link"));
  EXPECT_FALSE(Lstat(linked)->isLink);
  EXPECT_EQ(ReadFile(path_), "through the link");
}

// The caller's check runs before each try of the rename and ends the write
// at once; a busy try is checked again.
TEST_F(AtomicFileTest, CheckRunsBeforeEveryTryOfTheRename) {
  // Built from a system error code, which is what makes a failed rename count as worth another
  // try.
  const Error busy = Error::FromErrorCode(std::make_error_code(std::errc::device_or_resource_busy));
  int checks = 0;
  int renames = 0;
  AtomicWriteOptions options;
  options.beforeRename = [&](const std::string&) -> Status {
    ++checks;
    // The sequence is check 1, busy rename 1, check 2, busy rename 2, then check 3 refuses and no
    // third rename follows: three checks, two renames. The explicit Status gives both branches of
    // the conditional one type.
    return checks < 3 ? Ok() : Status(std::unexpected(Error("changed meanwhile")));
  };
  options.inject = [&](AtomicWriteStep s) -> Status {
    if (s != AtomicWriteStep::kRename) return Ok();
    ++renames;
    return std::unexpected(busy);
  };
  // Returns at once, so the retries cost no real time.
  options.wait = [](Duration) {};
  EXPECT_THAT(AtomicReplaceFile(path_, "new content", options), IsError("changed meanwhile"));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(renames, 2);
  ExpectUntouched();
  // A missing target has nothing to hold.
  const std::string fresh = dir_.Join("fresh.lua");
  ASSERT_OK(AtomicReplaceFile(fresh, "first", {.holdAgainstWriters = true}));
  EXPECT_EQ(ReadFile(fresh), "first");
}

// Busy and permission-denied failures of the rename are tried again after a wait from
// kRenameRetryWaits; any other error ends the write at once, even after a busy try.
TEST_F(AtomicFileTest, BusyRenameIsTriedAgainBriefly) {
  const Error busy = Error::FromErrorCode(std::make_error_code(std::errc::device_or_resource_busy));
  const Error denied = Error::FromErrorCode(std::make_error_code(std::errc::permission_denied));
  const Error other = Error::FromErrorCode(std::make_error_code(std::errc::no_space_on_device));
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<Error> failures;  // of the tries of the rename, in order; later tries succeed
    bool ok;
    std::vector<Duration> waits;
  };
  // The last case needs a failure for the first try and one for each entry of kRenameRetryWaits.
  // Five failures cover up to four waits; with a longer list the sixth try would succeed and the
  // case would no longer fail as expected.
  const std::vector<Case> cases = {
      {"busy once", {busy}, true, {milliseconds(20)}},
      {"denied twice", {denied, denied}, true, {milliseconds(20), milliseconds(50)}},
      {"busy, then another failure", {busy, other}, false, {milliseconds(20)}},
      {"another failure", {other}, false, {}},
      {"busy at every try", std::vector<Error>(5, busy), false,
       std::vector<Duration>(std::begin(kRenameRetryWaits), std::end(kRenameRetryWaits))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t tries = 0;
    std::vector<Duration> waits;
    AtomicWriteOptions options;
    options.inject = [&](AtomicWriteStep s) -> Status {
      if (s != AtomicWriteStep::kRename) return Ok();
      // tries is raised before it is used as an index. With two failures, the tries see 0 and 1
      // and return failures[0] and failures[1]; the third compares 2 < 2 and succeeds.
      if (tries++ < c.failures.size()) return std::unexpected(c.failures[tries - 1]);
      return Ok();
    };
    options.wait = [&](Duration d) { waits.push_back(d); };
    auto st = AtomicReplaceFile(path_, "new content", options);
    EXPECT_EQ(waits, c.waits);
    if (c.ok) {
      ASSERT_OK(st);
      EXPECT_EQ(ReadFile(path_), "new content");
      EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
      // Restores the old content that the next case and ExpectUntouched() start from.
      WriteFile(path_, "old content");
    } else {
      // The error of the last try is reported, not that of the first: after busy and then a full
      // disk, the message names the full disk.
      EXPECT_THAT(st, IsErrorWith(" -> " + path_ + ": " + c.failures.back().message()));
      ExpectUntouched();
    }
  }
}

TEST_F(AtomicFileTest, StaleTemporaryFilesAreSwept) {
  using std::chrono::minutes;
  // The names pin the pattern: the prefix, then digits only, then ".tmp" at the very end. The ages
  // pin the limit from both sides: 9 minutes is too young and 11 is old enough. It applies in both
  // directions, so a file dated 30 minutes ahead is swept and one 9 minutes ahead is left.
  struct File {
    std::string name;
    minutes age;  // since its last modification; negative: modified in the future
    bool directory = false;
  };
  // What a write killed before its rename leaves, beside files that only
  // look similar.
  const std::vector<File> files = {
      {".ambervale-sv-123.tmp", minutes(11)},     {".ambervale-sv-9.tmp", minutes(600)},
      {".ambervale-sv-44.tmp", minutes(-30)},     {".ambervale-sv-5.tmp", minutes(9)},
      {".ambervale-sv-6.tmp", minutes(-9)},       {".ambervale-sv-.tmp", minutes(60)},
      {".ambervale-sv-12a.tmp", minutes(60)},     {".ambervale-sv-couple.tmp", minutes(60)},
      {".ambervale-sv-1.tmp.keep", minutes(60)},  {"ambervale-sv-1.tmp", minutes(60)},
      {".ambervale-1.tmp", minutes(60)},          {"AmberVale.lua.tmp", minutes(60)},
      {".ambervale-sv-7.tmp", minutes(60), true},
  };
  struct Case {
    std::string name;
    std::vector<std::string> skip;         // files of the list above not created
    std::vector<std::string> refuse;       // removals that fail
    std::vector<std::string> wantRemoved;  // names
    // True when a matching file stays behind, either because it is still too young or because its
    // removal failed. Names that only look similar and the matching directory do not count, as the
    // second case shows.
    bool sweepAgain;
  };
  const std::vector<Case> cases = {
      {"young files wait", {}, {}, {".ambervale-sv-123.tmp", ".ambervale-sv-44.tmp", ".ambervale-sv-9.tmp"}, true},
      {"only old files",
       {".ambervale-sv-5.tmp", ".ambervale-sv-6.tmp"},
       {},
       {".ambervale-sv-123.tmp", ".ambervale-sv-44.tmp", ".ambervale-sv-9.tmp"},
       false},
      {"a failed removal",
       {".ambervale-sv-5.tmp", ".ambervale-sv-6.tmp"},
       {".ambervale-sv-123.tmp"},
       {".ambervale-sv-44.tmp", ".ambervale-sv-9.tmp"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string anchor = dir.Join("AmberVale.lua");
    WriteFile(anchor, "content");
    // Ages are measured from the anchor file's own modification time, not from the system clock.
    // The sweep's clock below reads the same timestamp, so a file made 11 minutes old is exactly
    // that old however slowly the test runs.
    const auto baseTime = std::filesystem::last_write_time(anchor);
    std::vector<std::string> all = {"AmberVale.lua"};
    for (const File& f : files) {
      if (std::find(c.skip.begin(), c.skip.end(), f.name) != c.skip.end()) continue;
      const std::string path = dir.Join(f.name);
      if (f.directory) {
        // Its age does not matter (only files are swept); Wine cannot set a
        // folder's time.
        ASSERT_OK(MkdirAll(path, 0755));
      } else {
        WriteFile(path, "partial");
        // A negative age moves the time forward: minus 30 minutes sets it half an hour after the
        // anchor.
        std::filesystem::last_write_time(path, baseTime - f.age);
      }
      all.push_back(f.name);
    }
    StaleTempOptions options;
    options.clock = [&] { return Time::FromUnix(0, StatFingerprint(anchor)->mtimeNs); };
    std::vector<std::string> tried;
    // Stands in for the deletion. A refused name returns an error and its file stays; the others
    // are really removed, so the listing at the end reflects the sweep.
    options.remove = [&](const std::string& path) -> Status {
      tried.push_back(path);
      if (std::find(c.refuse.begin(), c.refuse.end(), std::filesystem::path(path).filename().string()) !=
          c.refuse.end()) {
        return std::unexpected(Errorf("remove {}: busy", path));
      }
      return Remove(path);
    };
    auto sweep = RemoveStaleTempFiles(dir.path().string(), ".ambervale-sv-", options);
    ASSERT_OK(sweep);
    std::vector<std::string> removed;
    for (const std::string& path : sweep->removed) removed.push_back(std::filesystem::path(path).filename().string());
    // The order of removal is not part of the expectation; wantRemoved is written in sorted order.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.wantRemoved);
    // Has to stop the test on a mismatch, because the loop below indexes failed by the positions
    // in refuse.
    ASSERT_EQ(sweep->failed.size(), c.refuse.size());
    for (size_t i = 0; i < c.refuse.size(); ++i) {
      EXPECT_EQ(sweep->failed[i].message(), "remove stale temp file: remove " + dir.Join(c.refuse[i]) + ": busy");
    }
    EXPECT_EQ(sweep->sweepAgain, c.sweepAgain);
    // What should remain is everything created minus what was reported removed. Comparing it with
    // the real listing catches a file that was deleted but not reported, or reported but still
    // there.
    std::vector<std::string> left;
    for (const std::string& name : all) {
      if (std::find(removed.begin(), removed.end(), name) == removed.end()) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDir(dir.path()), left);
  }

  // A directory that does not exist is not an error: there is nothing to remove and no reason to
  // sweep again.
  auto missing = RemoveStaleTempFiles(dir_.Join("missing"), ".ambervale-");
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->removed.empty());
  EXPECT_FALSE(missing->sweepAgain);
}

}  // namespace
}  // namespace base
