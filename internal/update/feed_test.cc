/*
 * Tests feed verification, version order, the check schedule and the clearing of old downloads,
 * without a network. Feeds are built by changing the fields of a valid manifest and signing the
 * result, so that a refusal comes from the field under test and not from the signature. The
 * signature cases instead damage a finished feed or sign it with another key. Every refusal is
 * matched against its sentinel, which also pins down the order in which VerifyFeed makes its
 * checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/release_feed.h"
#include "internal/testing/testing.h"
#include "internal/update/update.h"

namespace update {
namespace {

using testing_util::ManifestFields;
using testing_util::ManifestJSON;
using testing_util::SignedFeed;

// One pair for the whole run: the feeds signed in the helpers and the key given to VerifyFeed have
// to belong together.
const testing_util::ReleaseKeyPair& releaseKey() {
  static const testing_util::ReleaseKeyPair key = testing_util::NewReleaseKeyPair();
  return key;
}

TEST(VerifyFeedTest, GivesTheSignedRelease) {
  ManifestFields fields;
  fields.version = "0.1.5";
  fields.url = "https://updates.example/AmbervaleWatcher-Setup-0.1.5.exe";
  fields.size = 4817920;
  // The upper-case half shows that the digest is lowered: the expected release below has 'a' in
  // its place.
  fields.sha256 = std::string(32, 'A') + std::string(32, '0');
  // Characters beyond ASCII have to come through both layers of JSON unchanged.
  fields.note = "Größere Dateien werden schneller gelesen.";
  auto release = VerifyFeed(SignedFeed(ManifestJSON(fields), releaseKey()), releaseKey().publicKey);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(*release, (Release{.Version = "0.1.5",
                               .URL = fields.url,
                               .Size = 4817920,
                               .SHA256 = std::string(32, 'a') + std::string(32, '0'),
                               .Date = "2027-01-05",
                               .Note = fields.note}));
}

struct FeedCase {
  std::string name;
  std::string document;
  // A reference is enough, as the sentinels are function-local statics and live until the program
  // ends.
  const base::Error& want;
};

// The change is made before signing, so the signature verifies and VerifyFeed gets as far as the
// changed field. A plain function pointer takes only lambdas without captures.
std::string signedWith(void (*change)(ManifestFields&)) {
  ManifestFields fields;
  change(fields);
  return SignedFeed(ManifestJSON(fields), releaseKey());
}

std::vector<FeedCase> feedCases() {
  const std::string good = ManifestJSON({});
  std::string tampered = SignedFeed(good, releaseKey());
  // The replacement has the same length and leaves valid JSON behind, so the signature is the only
  // thing that no longer fits.
  tampered.replace(tampered.find("9.0.0"), 5, "9.0.1");
  std::string badHex = SignedFeed(good, releaseKey());
  // The last quote in the document closes the signature, so the two characters before it are its
  // final hex digits. This holds as long as SignedFeed writes the signature as the last member.
  badHex.replace(badHex.rfind('"') - 2, 2, "zz");
  // Some cases would fail more than one check and show which comes first. The manifest with a text
  // as its size also has an unusable sha256, yet gives ErrBadSize. The 10 MiB feed is properly
  // signed, yet is refused for its length before it is parsed. The long version number has ten
  // digits, one more than parseVersion takes.
  return {
      {"tampered manifest", tampered, ErrBadSignature()},
      {"signature of another key", SignedFeed(good, testing_util::NewReleaseKeyPair()), ErrBadSignature()},
      {"signature not hex", badHex, ErrBadSignature()},
      {"signature cut short", R"({"manifest":"{}","signature":"abcd"})", ErrBadSignature()},
      {"not JSON", "<html>captive portal</html>", ErrBadFeed()},
      {"no signature", R"({"manifest":"{}"})", ErrBadFeed()},
      {"manifest a number", R"({"manifest":1,"signature":""})", ErrBadFeed()},
      {"signed manifest that does not parse", SignedFeed("{\"version\":", releaseKey()), ErrBadFeed()},
      {"signed manifest without a url", SignedFeed(R"({"version":"9.0.0"})", releaseKey()), ErrBadFeed()},
      {"version with two numbers", signedWith([](ManifestFields& f) { f.version = "9.0"; }), ErrBadVersion()},
      {"version with a v", signedWith([](ManifestFields& f) { f.version = "v9.0.0"; }), ErrBadVersion()},
      {"version with a suffix", signedWith([](ManifestFields& f) { f.version = "9.0.0-rc1"; }), ErrBadVersion()},
      {"version with a path", signedWith([](ManifestFields& f) { f.version = "../../9.0.0"; }), ErrBadVersion()},
      {"version with blanks", signedWith([](ManifestFields& f) { f.version = " 9.0.0"; }), ErrBadVersion()},
      {"version number too long", signedWith([](ManifestFields& f) { f.version = "9.0.1234567890"; }), ErrBadVersion()},
      {"http url", signedWith([](ManifestFields& f) { f.url = "http://updates.example/setup.exe"; }), ErrNotHTTPS()},
      {"file url", signedWith([](ManifestFields& f) { f.url = "file:///C:/setup.exe"; }), ErrNotHTTPS()},
      {"size 0", signedWith([](ManifestFields& f) { f.size = 0; }), ErrBadSize()},
      {"size negative", signedWith([](ManifestFields& f) { f.size = -5; }), ErrBadSize()},
      {"size absurd", signedWith([](ManifestFields& f) { f.size = kMaxSetupSize + 1; }), ErrBadSize()},
      {"size a text",
       SignedFeed(R"({"version":"9.0.0","url":"https://x/y","size":"1","sha256":"","date":"","note":""})",
                  releaseKey()),
       ErrBadSize()},
      {"hash too short", signedWith([](ManifestFields& f) { f.sha256 = std::string(63, 'a'); }), ErrBadHash()},
      {"hash not hex", signedWith([](ManifestFields& f) { f.sha256 = std::string(64, 'g'); }), ErrBadHash()},
      {"feed of 10 MiB", SignedFeed(ManifestJSON({.note = std::string(10 << 20, 'x')}), releaseKey()),
       ErrFeedTooLarge()},
  };
}

TEST(VerifyFeedTest, RefusesWhatIsNotASignedValidRelease) {
  for (const FeedCase& c : feedCases()) {
    auto release = VerifyFeed(c.document, releaseKey().publicKey);
    ASSERT_FALSE(release) << c.name;
    // Is looks through the context added by Wrapf, so the test does not depend on the wording of
    // the messages.
    EXPECT_TRUE(release.error().Is(c.want)) << c.name << ": " << release.error().message();
  }
}

TEST(VersionTest, NewerIsNumericAndNeverEqualOrEarlier) {
  struct Case {
    std::string_view candidate, running;
    bool newer;
  };
  // "0.1.10" against "0.1.9" would come out the other way if compared as text. Leading zeros are
  // accepted, so "00.1.5" counts as 0.1.5. In the last three cases one side is not a version, and
  // the answer is false whichever side it is.
  for (const Case& c : std::vector<Case>{
           {"0.1.5", "0.1.4", true},
           {"0.1.10", "0.1.9", true},
           {"1.0.0", "0.99.99", true},
           {"0.2.0", "0.1.99", true},
           {"0.1.4", "0.1.4", false},
           {"0.1.3", "0.1.4", false},
           {"0.1.9", "0.1.10", false},
           {"0.0.99", "0.1.0", false},
           {"00.1.5", "0.1.4", true},
           {"0.1.5", "0.1.5.1", false},
           {"0.1.5-beta", "0.1.4", false},
           {"", "0.1.4", false},
       }) {
    EXPECT_EQ(IsNewer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
  }
}

TEST(ScheduleTest, ChecksAreSpreadWithinTheirWindows) {
  // The smallest and the largest 64-bit values are included, since the offset is a remainder that
  // is converted to a signed number.
  for (uint64_t r : {uint64_t{0}, uint64_t{1}, uint64_t{123456789}, ~uint64_t{0}}) {
    EXPECT_GE(FirstCheckDelay(r), kFirstCheckMin);
    EXPECT_LE(FirstCheckDelay(r), kFirstCheckMax);
    EXPECT_GE(NextCheckDelay(r), kCheckInterval - kCheckSpread);
    EXPECT_LE(NextCheckDelay(r), kCheckInterval + kCheckSpread);
  }
  // The whole window is used: its ends are reached.
  EXPECT_EQ(FirstCheckDelay(0), kFirstCheckMin);
  EXPECT_EQ(NextCheckDelay(0), kCheckInterval - kCheckSpread);
  const auto spreadMs = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckSpread).count();
  // The centered range has 2 * spreadMs + 1 values, so 2 * spreadMs is the largest remainder and
  // lands on the upper end; one more would wrap to the lower end.
  EXPECT_EQ(NextCheckDelay(static_cast<uint64_t>(2 * spreadMs)), kCheckInterval + kCheckSpread);
}

}  // namespace
}  // namespace update

namespace update {
namespace {

TEST(RemoveOldDownloadsTest, KeepsOnlyTheNamedVersionAndWhatIsNotADownload) {
  testing_util::TempDir data;
  const std::filesystem::path dir = UpdatesDir(data.path().string());
  for (const char* name :
       {"AmbervaleWatcher-Setup-0.1.4.exe", "AmbervaleWatcher-Setup-0.1.5.exe", "AmbervaleWatcher-Setup-0.1.5.exe.part",
        "AmbervaleWatcher-Setup-0.1.6.exe.part", "notes.txt"}) {
    testing_util::WriteFile(dir / name, "x");
  }
  // For the kept version both the finished setup and its part stay; the 0.1.6 part goes although
  // its version is higher, because only the name counts.
  ASSERT_TRUE(RemoveOldDownloads(data.path().string(), "0.1.5"));
  EXPECT_EQ(testing_util::ListDir(dir),
            (std::vector<std::string>{"AmbervaleWatcher-Setup-0.1.5.exe", "AmbervaleWatcher-Setup-0.1.5.exe.part",
                                      "notes.txt"}));
  // An empty version keeps no download, so only the file without the setup prefix is left.
  ASSERT_TRUE(RemoveOldDownloads(data.path().string(), ""));
  EXPECT_EQ(testing_util::ListDir(dir), std::vector<std::string>{"notes.txt"});
  // Without a folder there is nothing to remove.
  testing_util::TempDir empty;
  EXPECT_TRUE(RemoveOldDownloads(empty.path().string(), ""));
}

}  // namespace
}  // namespace update
