// The check and the download against the local service over loopback HTTPS,
// as the watcher meets a release feed: every refusal checked to keep nothing
// that could be run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/localfiles/acl.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/release_feed.h"
#include "internal/testing/testing.h"
#include "internal/update/update.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testing_util::ManifestFields;
using testing_util::ManifestJSON;
using testing_util::SignedFeed;

// Made at the first call and kept for the whole process. Feeds signed with it verify because
// settings() hands out the public half of the same pair; a fresh pair on each call would turn
// every good feed into a bad signature.
const testing_util::ReleaseKeyPair& releaseKey() {
  static const testing_util::ReleaseKeyPair key = testing_util::NewReleaseKeyPair();
  return key;
}

// Each test writes its files into the folder the service publishes and then runs the real client
// against them. SetUp fills the members in order: the endpoints first, then the client, which
// needs the CA file of the HTTPS endpoint.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints_ = testing_util::RequireShared();
    if (endpoints_ == nullptr) return;
    if (!endpoints_->https || endpoints_->https->updatesDir.empty()) GTEST_SKIP() << "no HTTPS service with updates";
    https_ = *endpoints_->https;
    // Both services are shared between tests, so each test starts them from a reset before it
    // scripts answers or reads counts.
    testing_util::Control(https_, "reset");
    testing_util::Control(endpoints_->http, "reset");
    // The local service's certificate is checked against its own CA file, so certificate checking
    // need not be turned off for loopback.
    http_ = api::NewCurlHTTPClient({.timeout = std::chrono::seconds(60), .caFile = https_.caFile});
    // One name per test: the folder is shared.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // In the test CheckFollowsARedirectToHTTPS, for example, "feed.json" is served as
    // "CheckFollowsARedirectToHTTPS-feed.json".
    prefix_ = std::string(info->name()) + "-";
  }

  // Puts a file into the served folder; its https URL.
  std::string serve(std::string_view name, std::string_view data) {
    testing_util::WriteFile(fs::path(https_.updatesDir) / (prefix_ + std::string(name)), data);
    return url(name);
  }
  // Only builds the address and does not need the file to exist, which lets a test ask for a name
  // that was never served.
  std::string url(std::string_view name) const { return https_.url + "/updates/" + prefix_ + std::string(name); }

  // The default running version is one patch step below the 0.1.5 that most manifests here name,
  // so a valid feed counts as newer unless a test says otherwise.
  CheckSettings settings(std::string feedURL, std::string running = "0.1.4") const {
    return {.FeedURL = std::move(feedURL), .PublicKey = releaseKey().publicKey, .RunningVersion = std::move(running)};
  }

  // A signed release of `setup` as served under name.
  Release release(std::string_view name, std::string_view setup, std::string version = "9.0.0") {
    // Serves the file as a side effect of filling URL. Size and digest come from the same bytes,
    // so the result passes every check until a test changes a field. No manifest or signature is
    // involved: DownloadRelease takes the release as already verified.
    return {.Version = std::move(version),
            .URL = serve(name, setup),
            .Size = static_cast<int64_t>(setup.size()),
            .SHA256 = testing_util::SHA256Hex(setup),
            .Date = "2027-01-05",
            .Note = "Neu."};
  }

  const testing_util::Endpoints* endpoints_ = nullptr;
  testing_util::Endpoint https_;
  std::shared_ptr<api::HTTPClient> http_;
  std::string prefix_;
};

TEST_F(UpdateServiceTest, CheckFindsANewerReleaseAndSendsNothingOfTheDevice) {
  ManifestFields fields;
  fields.version = "0.1.5";
  const std::string feedURL = serve("feed.json", SignedFeed(ManifestJSON(fields), releaseKey()));

  auto found = CheckForUpdate(*http_, settings(feedURL), base::Context::Background());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Version, "0.1.5");

  const testing_util::RecordedRequest sent = testing_util::LastRequest(https_, "updates");
  EXPECT_EQ(sent.path, "/updates/" + prefix_ + "feed.json");
  EXPECT_EQ(sent.query, "");
  std::set<std::string> names;
  // Names are compared as a whole set, so one extra header of any kind fails the test, not just
  // the ones thought of here.
  for (const auto& [name, value] : sent.headers) names.insert(name);
  // What any client sends, and the version: no device ID, key, signature,
  // cookie or authorization.
  EXPECT_EQ(names, (std::set<std::string>{"accept", "host", "user-agent"}));
  EXPECT_EQ(sent.headers.at("user-agent"), api::UserAgent());
}

TEST_F(UpdateServiceTest, CheckFollowsARedirectToHTTPS) {
  const std::string feedURL = serve("feed.json", SignedFeed(ManifestJSON({}), releaseKey()));
  const uint64_t before = testing_util::Requests(https_, "updates");
  // The next answer is a redirect to the real feed. "elsewhere.json" is never written, so a
  // release can be found only by following it.
  testing_util::Control(https_, "next",
                        base::Json{{"endpoint", "updates"}, {"status", 302}, {"location", feedURL}}.dump());
  auto found = CheckForUpdate(*http_, settings(url("elsewhere.json")), base::Context::Background());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->has_value());
  // One request for the redirect and one for the feed it points to.
  EXPECT_EQ(testing_util::Requests(https_, "updates"), before + 2);
}

TEST_F(UpdateServiceTest, CheckActsOnNothingButANewerSignedRelease) {
  struct Case {
    std::string name;
    std::string feed;             // served as feed.json
    std::string running;          // the running version
    const base::Error* want;      // null: no error, and no release
    std::string redirectTo = {};  // the feed's answer is a redirect there
  };
  const testing_util::ReleaseKeyPair otherKey = testing_util::NewReleaseKeyPair();
  const std::string good = ManifestJSON({.version = "0.1.5"});
  std::string tampered = SignedFeed(good, releaseKey());
  // Changed after signing, with a text of equal length, so the document keeps its shape and only
  // the signature stops matching. 0.1.6 is newer than the running 0.1.4 and would be offered if
  // the signature were ignored.
  tampered.replace(tampered.find("0.1.5"), 5, "0.1.6");
  // Apart from the tampered, wrongly signed and non-JSON feeds, these carry a good signature, so
  // their outcome comes from the version or the size. The large note has 10 << 20 = 10485760
  // characters against a limit of 65536 bytes for the whole feed.
  const std::vector<Case> cases = {
      {"bad signature", tampered, "0.1.4", &ErrBadSignature()},
      {"signed with another key", SignedFeed(good, otherKey), "0.1.4", &ErrBadSignature()},
      {"older version", SignedFeed(good, releaseKey()), "0.1.6", nullptr},
      {"equal version", SignedFeed(good, releaseKey()), "0.1.5", nullptr},
      {"not a version", SignedFeed(ManifestJSON({.version = "0.1.5b"}), releaseKey()), "0.1.4", &ErrBadVersion()},
      {"not JSON", "<html>Anmeldung im WLAN</html>", "0.1.4", &ErrBadFeed()},
      {"feed of 10 MiB",
       SignedFeed(ManifestJSON({.version = "0.1.5", .note = std::string(10 << 20, 'x')}), releaseKey()), "0.1.4",
       &ErrFeedTooLarge()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string feedURL = serve("feed.json", c.feed);
    auto found = CheckForUpdate(*http_, settings(feedURL, c.running), base::Context::Background());
    // An older or equal version is no error: the call succeeds and holds no release, which a
    // caller must tell apart from a refusal.
    if (c.want == nullptr) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Is(*c.want)) << found.error().message();
    }
  }
}

TEST_F(UpdateServiceTest, CheckRefusesPlainHTTPBeforeAndAfterRedirects) {
  const testing_util::Endpoint& plain = endpoints_->http;
  const std::string feed = SignedFeed(ManifestJSON({.version = "0.1.5"}), releaseKey());
  serve("feed.json", feed);  // the same folder, served by both
  const std::string plainURL = plain.url + "/updates/" + prefix_ + "feed.json";
  // Counted at the plain service, so any request that slips through to http shows as a higher
  // number, whatever the call returned.
  const uint64_t before = testing_util::Requests(plain, "updates");

  // An http URL: refused before any request.
  auto direct = CheckForUpdate(*http_, settings(plainURL), base::Context::Background());
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(ErrNotHTTPS())) << direct.error().message();
  EXPECT_EQ(testing_util::Requests(plain, "updates"), before);

  // An https feed that redirects to http: not followed.
  testing_util::Control(https_, "next",
                        base::Json{{"endpoint", "updates"}, {"status", 301}, {"location", plainURL}}.dump());
  auto redirected = CheckForUpdate(*http_, settings(url("feed.json")), base::Context::Background());
  // Any error will do here; that the redirect was not followed is shown by the unchanged count
  // below.
  EXPECT_FALSE(redirected);
  EXPECT_EQ(testing_util::Requests(plain, "updates"), before);
}

// What the updates folder holds: the names of its files.
std::vector<std::string> held(const testing_util::TempDir& data) {
  const fs::path dir = UpdatesDir(data.path().string());
  // A download refused early may not have created the folder, and that counts as holding nothing.
  return fs::exists(dir) ? testing_util::ListDir(dir) : std::vector<std::string>{};
}

TEST_F(UpdateServiceTest, DownloadKeepsTheVerifiedSetupPrivately) {
  const std::string setup(300000, 'S');
  const Release r = release("setup.exe", setup);
  testing_util::TempDir data;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto path = DownloadRelease(
      *http_, r, data.path().string(), [&](int64_t bytes, int64_t total) { progress.emplace_back(bytes, total); },
      base::Context::Background());
  ASSERT_TRUE(path) << path.error().message();
  // The name comes from the version 9.0.0; the name in the URL, which ends in "setup.exe", plays
  // no part.
  EXPECT_EQ(fs::path(*path), fs::path(UpdatesDir(data.path().string())) / "AmbervaleWatcher-Setup-9.0.0.exe");
  EXPECT_EQ(testing_util::ReadFile(*path), setup);
  EXPECT_EQ(held(data), std::vector<std::string>{"AmbervaleWatcher-Setup-9.0.0.exe"});
  // Wine makes its access lists up from the POSIX mode, and its icacls is
  // a stub: what is private there is seen on Linux and Windows.
  if (!testing_util::RunningUnderWine()) {
    auto open = localfiles::othersMayAccess(*path);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_FALSE(*open);
  }
  ASSERT_FALSE(progress.empty());
  // The last report must be the complete size, 300000 of 300000, so a progress display ends full.
  EXPECT_EQ(progress.back(), std::make_pair(r.Size, r.Size));
  const testing_util::RecordedRequest sent = testing_util::LastRequest(https_, "updates");
  // With no earlier part to continue, the request must ask for the whole file.
  EXPECT_EQ(sent.headers.count("range"), 0u);
  EXPECT_EQ(sent.headers.count("cookie"), 0u);
}

TEST_F(UpdateServiceTest, DownloadCutShortIsContinuedAtOnce) {
  const std::string setup(200000, 'C');
  const Release r = release("setup.exe", setup);
  testing_util::TempDir data;
  const uint64_t before = testing_util::Requests(https_, "updates");
  // Applies to one answer: the service breaks off the first transfer and serves the next request
  // normally.
  testing_util::Control(https_, "next", R"({"endpoint":"updates","fault":"drop"})");
  auto path = DownloadRelease(*http_, r, data.path().string(), {}, base::Context::Background());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(testing_util::ReadFile(*path), setup);
  EXPECT_EQ(testing_util::Requests(https_, "updates"), before + 2);
  // 100000 of the 200000 bytes had arrived. Offsets start at 0, so the first missing byte is
  // number 100000.
  EXPECT_EQ(testing_util::LastRequest(https_, "updates").headers["range"], "bytes=100000-");
}

TEST_F(UpdateServiceTest, DownloadCutShortIsKeptOnlyToBeContinued) {
  const std::string setup(200000, 'C');
  const Release r = release("setup.exe", setup);
  testing_util::TempDir data;
  // The transfer breaks off, and its continuation brings nothing more.
  testing_util::Control(https_, "next", R"({"endpoint":"updates","fault":"drop","count":2})");
  auto cut = DownloadRelease(*http_, r, data.path().string(), {}, base::Context::Background());
  ASSERT_FALSE(cut);
  // A broken transfer must not be reported as a short setup: a failed check removes the file,
  // whereas this part has to stay for the next call.
  EXPECT_FALSE(cut.error().Is(ErrDownloadShort())) << cut.error().message();
  // No setup; only the part that arrived, under a name that is never run.
  EXPECT_EQ(held(data), std::vector<std::string>{"AmbervaleWatcher-Setup-9.0.0.exe.part"});
  const auto part = fs::file_size(fs::path(UpdatesDir(data.path().string())) / "AmbervaleWatcher-Setup-9.0.0.exe.part");
  // Strictly between nothing and everything; otherwise the Range header checked below would not
  // show a real continuation.
  ASSERT_GT(part, 0u);
  ASSERT_LT(part, setup.size());

  auto resumed = DownloadRelease(*http_, r, data.path().string(), {}, base::Context::Background());
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(testing_util::ReadFile(*resumed), setup);
  EXPECT_EQ(testing_util::LastRequest(https_, "updates").headers["range"], fmt::format("bytes={}-", part));
  EXPECT_EQ(held(data), std::vector<std::string>{"AmbervaleWatcher-Setup-9.0.0.exe"});
}

TEST_F(UpdateServiceTest, DownloadStartsAgainWhenTheServerSendsTheWholeSetup) {
  const std::string setup(100000, 'W');
  const Release r = release("setup.exe", setup);
  testing_util::TempDir data;
  // A planted part whose bytes differ from the setup's. If the whole answer were appended to it,
  // or the part kept, the content would be wrong.
  testing_util::WriteFile(fs::path(UpdatesDir(data.path().string())) / "AmbervaleWatcher-Setup-9.0.0.exe.part",
                          std::string(5000, 'x'));
  // Forces status 200 with the full file as the answer to a request that continues at byte 5000.
  testing_util::Control(https_, "next", R"({"endpoint":"updates","status":200})");
  auto path = DownloadRelease(*http_, r, data.path().string(), {}, base::Context::Background());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(testing_util::ReadFile(*path), setup);
}

TEST_F(UpdateServiceTest, DownloadThatFailsACheckKeepsNothing) {
  const std::string setup(150000, 'D');
  struct Case {
    std::string name;
    // A function rather than a value, so that serving the file and scripting a redirect happen in
    // the case's own turn. Done while the list is built, the script would meet an earlier case or
    // be cleared by its reset.
    std::function<Release()> release;
    std::string script;  // a control "next" for the download, or empty
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"hash mismatch",
       [&]() {
         Release r = release("setup.exe", setup);
         // A well-formed digest of other bytes, with the size left right, so nothing but the final
         // digest comparison can object.
         r.SHA256 = testing_util::SHA256Hex("another setup");
         return r;
       },
       "", &ErrDownloadHash()},
      {"announced larger",
       [&]() {
         Release r = release("setup.exe", setup);
         // Announces 150001 bytes while 150000 are served, so the answer ends one byte early.
         r.Size += 1;
         return r;
       },
       "", &ErrDownloadShort()},
      {"announced smaller",
       [&]() {
         Release r = release("setup.exe", setup);
         // Announces 149999 bytes, so the last byte served is already one too many.
         r.Size -= 1;
         return r;
       },
       "", &ErrDownloadTooLarge()},
      {"answer without end", [&]() { return release("setup.exe", setup); },
       R"({"endpoint":"updates","fault":"endless"})", &ErrDownloadTooLarge()},
      {"not found", [&]() { return release("setup.exe", setup); },
       R"({"endpoint":"updates","status":404,"body":"gone"})", &ErrHTTPStatus()},
      {"redirect to http",
       [&]() {
         Release r = release("setup.exe", setup);
         // The plain service offers the same file with matching size and digest, so the scheme is
         // the only ground for refusing it.
         testing_util::Control(https_, "next",
                               base::Json{{"endpoint", "updates"},
                                          {"status", 302},
                                          {"location", endpoints_->http.url + "/updates/" + prefix_ + "setup.exe"}}
                                   .dump());
         return r;
       },
       "", nullptr},
      {"http url",
       [&]() {
         Release r = release("setup.exe", setup);
         r.URL = endpoints_->http.url + "/updates/" + prefix_ + "setup.exe";
         return r;
       },
       "", &ErrNotHTTPS()},
      {"version that is a path", [&]() { return release("setup.exe", setup, "../../9.0.0"); }, "", &ErrBadVersion()},
  };
  const uint64_t plainBefore = testing_util::Requests(endpoints_->http, "updates");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir data;
    // Comes before the script, because building the release puts the file into the served folder.
    const Release r = c.release();
    if (!c.script.empty()) testing_util::Control(https_, "next", c.script);
    auto path = DownloadRelease(*http_, r, data.path().string(), {}, base::Context::Background());
    ASSERT_FALSE(path) << *path;
    // The redirect case names no expected error; it must fail and leave nothing behind.
    if (c.want != nullptr) {
      EXPECT_TRUE(path.error().Is(*c.want)) << path.error().message();
    }
    // Unlike a broken transfer, a failed check may not leave even a ".part" file.
    EXPECT_EQ(held(data), std::vector<std::string>{});
    EXPECT_EQ(testing_util::Requests(endpoints_->http, "updates"), plainBefore);
    // Clears a script the case did not use up, such as one left by an early refusal, before the
    // next case asks.
    testing_util::Control(https_, "reset");
  }
}

}  // namespace
}  // namespace update
