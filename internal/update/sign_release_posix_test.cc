// scripts/sign-release.sh against the watcher's verification: a feed the
// script signs with the build directory's release key verifies with the key
// compiled into this build, and names the setup as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/release_feed.h"
#include "internal/testing/testing.h"
#include "internal/update/update.h"

namespace update {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(AMBERVALE_SOURCE_DIR) / "scripts" / "sign-release.sh";

// The key file lies beside the built watcher, so the signature is made with the key of the same
// build directory.
fs::path buildKey() { return testing_util::BuiltProgram("ambervale-watcher").parent_path() / "release-key.pem"; }

TEST(SignReleaseTest, FeedVerifiesWithTheCompiledKey) {
  testing_util::TempDir dir;
  const std::string setupBytes = "MZ\x90 the setup";
  testing_util::WriteFile(dir.path() / "AmbervaleWatcher-Setup-0.1.5.exe", setupBytes);
  // Two lines with a break at the end. The Note expected below is one line: the inner break has
  // become a space and the last one is gone.
  testing_util::WriteFile(dir.path() / "note.txt", "Schnellere Uploads;\ngrößere Dateien.\n");
  const std::string url = "https://updates.example/AmbervaleWatcher-Setup-0.1.5.exe";
  // The arguments are setup, URL, note and output, in this order. The version has no argument of
  // its own, and the date is fixed through the environment so that the comparison below does not
  // depend on the day.
  auto r = testing_util::RunProgram(
      kScript, {dir.Join("AmbervaleWatcher-Setup-0.1.5.exe"), url, dir.Join("note.txt"), dir.Join("feed.json")}, {},
      {"AMBERVALE_RELEASE_KEY_FILE=" + buildKey().string(), "AMBERVALE_RELEASE_DATE=2027-01-05"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto release = VerifyFeed(testing_util::ReadFile(dir.path() / "feed.json"), ReleasePublicKey());
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(*release, (Release{.Version = "0.1.5",
                               .URL = url,
                               .Size = static_cast<int64_t>(setupBytes.size()),
                               .SHA256 = testing_util::SHA256Hex(setupBytes),
                               .Date = "2027-01-05",
                               .Note = "Schnellere Uploads; größere Dateien."}));
  // Holds in a build whose key pair was generated for it; the test signs with the secret half from
  // that build directory.
  EXPECT_TRUE(ReleaseKeyGenerated());
  // The secret half is in no output.
  EXPECT_EQ(r.err.find("PRIVATE"), std::string::npos);
}

TEST(SignReleaseTest, RefusesWhatWouldNotVerifyOrNotBeFound) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.path() / "AmbervaleWatcher-Setup-0.1.5.exe", "x");
  // Present on disk, so the case that names it cannot fail merely for a missing file.
  testing_util::WriteFile(dir.path() / "setup.exe", "x");
  testing_util::WriteFile(dir.path() / "note.txt", "Neu.");
  const std::string key = "AMBERVALE_RELEASE_KEY_FILE=" + buildKey().string();
  struct Case {
    std::string name;
    std::string setup, url;
    std::vector<std::string> env;
  };
  // The cases after the first pass the key, so its absence cannot explain their failure. The last
  // adds a public key of the right length, 64 hex characters, that does not belong to the signing
  // key.
  for (const Case& c : std::vector<Case>{
           {"no key", "AmbervaleWatcher-Setup-0.1.5.exe", "https://u.example/s.exe", {}},
           {"plain http", "AmbervaleWatcher-Setup-0.1.5.exe", "http://u.example/s.exe", {key}},
           {"no version in the name", "setup.exe", "https://u.example/s.exe", {key}},
           {"another public key",
            "AmbervaleWatcher-Setup-0.1.5.exe",
            "https://u.example/s.exe",
            {key, "AMBERVALE_RELEASE_PUBLIC_KEY=" + std::string(64, 'a')}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = testing_util::RunProgram(kScript, {dir.Join(c.setup), c.url, dir.Join("note.txt"), dir.Join("feed.json")},
                                      {}, c.env);
    EXPECT_NE(r.exitCode, 0);
    // The cases share this path, so a feed left by one would also fail the next.
    EXPECT_FALSE(fs::exists(dir.path() / "feed.json"));
  }
}

}  // namespace
}  // namespace update
