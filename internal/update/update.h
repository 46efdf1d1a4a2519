// Updates of the watcher: the release feed, its check and the download of a
// release's setup.
//
// The feed is one JSON document fetched by one GET:
//
//   {"manifest": "<the manifest's JSON text>", "signature": "<hex Ed25519>"}
//
// The signature is over exactly the manifest text's bytes, made with the
// project's release key; the watcher carries the key's public half from its
// build (ReleasePublicKey). Nothing in the manifest is looked at before its
// signature verifies. The manifest names one release:
//
//   {"version": "0.1.5", "url": "https://.../AmbervaleWatcher-Setup-0.1.5.exe",
//    "size": 4817920, "sha256": "<64 lower-case hex>", "date": "2027-01-05",
//    "note": "<a German paragraph>"}
//
// The check sends nothing but the User-Agent with the running version: no
// device ID, no key, no signature, no cookie, no query of its own. Downloads
// land in <data>/updates, private to the user, under a name made from the
// verified version alone, and are kept only once their size and SHA-256 are
// those the signed manifest names. Plain functions of their arguments;
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace update {

// A release as its verified manifest names it.
struct Release {
  std::string Version;  // MAJOR.MINOR.PATCH, digits only
  std::string URL;      // https
  int64_t Size = 0;     // bytes of the setup, 1 to kMaxSetupSize
  std::string SHA256;   // the setup's digest, 64 lower-case hex characters
  std::string Date;     // the release date as the manifest gives it
  std::string Note;     // a German paragraph for the player
  bool operator==(const Release&) const = default;
};

// The most a feed document may take; a longer answer is refused without
// being read whole.
inline constexpr size_t kMaxFeedSize = 64 * 1024;
// The largest setup a manifest may announce.
inline constexpr int64_t kMaxSetupSize = int64_t{256} * 1024 * 1024;

// The release key's public half compiled into this build (64 hex characters
// given to CMake as AMBERVALE_RELEASE_PUBLIC_KEY, or the key made for the
// build directory: then ReleaseKeyGenerated). The feed's URL compiled in is
// localfiles::kDefaultUpdateURL.
std::array<uint8_t, 32> ReleasePublicKey();
bool ReleaseKeyGenerated();

// The refusals of a feed, recognised with err.Is(...).
const base::Error& ErrBadFeed();       // not the feed's JSON shape, or a manifest that does not parse
const base::Error& ErrBadSignature();  // the signature does not verify with the release key
const base::Error& ErrBadVersion();    // a version text that is not MAJOR.MINOR.PATCH
const base::Error& ErrNotHTTPS();      // a feed or setup URL that is not https
const base::Error& ErrBadSize();       // a size of 0 or less, or above kMaxSetupSize
const base::Error& ErrBadHash();       // a digest that is not 64 hex characters
const base::Error& ErrFeedTooLarge();  // a feed answer above kMaxFeedSize
const base::Error& ErrHTTPStatus();    // an answer whose status is not the one asked for
// The refusals of a download; the file is gone when one is returned.
const base::Error& ErrDownloadTooLarge();  // more bytes arrived than the manifest names
const base::Error& ErrDownloadShort();     // the answer ended before the manifest's size
const base::Error& ErrDownloadHash();      // the bytes' SHA-256 is not the manifest's

// The release the feed document names, once the signature of its manifest
// verifies with releasePublicKey and every field is valid. The SHA-256 comes
// back in lower case.
[[nodiscard]] base::Result<Release> VerifyFeed(std::string_view document,
                                               std::span<const uint8_t, 32> releasePublicKey);

// Whether text is a version: three dot-separated numbers of decimal digits
// (at most nine each), nothing else.
bool IsVersion(std::string_view text);
// Whether candidate is a later version than running, number by number. Equal
// versions, earlier ones and texts that are not versions are never newer.
bool IsNewer(std::string_view candidate, std::string_view running);

struct CheckSettings {
  std::string FeedURL;                     // https; empty: no check
  std::array<uint8_t, 32> PublicKey = {};  // the release key's public half
  std::string RunningVersion;              // empty: buildinfo::kVersion
};

// Fetches the feed with one GET and verifies it: the release when it is newer
// than the running version, nothing when it is not. An http URL is refused
// before any request; redirects are followed only to https; the answer is
// read up to kMaxFeedSize.
[[nodiscard]] base::Result<std::optional<Release>> CheckForUpdate(api::HTTPClient& http, const CheckSettings& settings,
                                                                  const base::Context& ctx);

// The folder of downloads inside the data folder, and a release's file name
// there ("AmbervaleWatcher-Setup-<version>.exe"; the version must be valid).
std::string UpdatesDir(const std::string& dataDir);
std::string SetupFileName(std::string_view version);

// Told the bytes of the setup held so far and its size, while it arrives.
using Progress = std::function<void(int64_t bytes, int64_t total)>;

// Downloads the release's setup into UpdatesDir(dataDir): into
// "<name>.part", continued with a Range request where an earlier download
// stopped (or started again when the server does not continue it), never
// beyond the release's size; then checks size and SHA-256 and renames it to
// SetupFileName. Returns the setup's path. Any failed check removes the
// file. A transfer that breaks off after some progress is continued at once
// (up to three times); when it still fails, "<name>.part" stays for the next
// call to continue (it is never run). A setup already there with the right
// size and digest is returned as it is.
[[nodiscard]] base::Result<std::string> DownloadRelease(api::HTTPClient& http, const Release& release,
                                                        const std::string& dataDir, const Progress& progress,
                                                        const base::Context& ctx);

// Removes what UpdatesDir holds of releases other than keepVersion (empty:
// all), such as the setup of a version now installed.
[[nodiscard]] base::Status RemoveOldDownloads(const std::string& dataDir, std::string_view keepVersion);

// The schedule of the checks: the first a random few minutes after start,
// then one every 24 hours, each moved by a random offset of up to two hours
// either way, so that the watchers of all players do not ask together.
inline constexpr base::Duration kFirstCheckMin = std::chrono::minutes(1);
inline constexpr base::Duration kFirstCheckMax = std::chrono::minutes(10);
inline constexpr base::Duration kCheckInterval = std::chrono::hours(24);
inline constexpr base::Duration kCheckSpread = std::chrono::hours(2);
// The waits for a random number r (any value; uniform gives the spread).
base::Duration FirstCheckDelay(uint64_t r);
base::Duration NextCheckDelay(uint64_t r);

// The run command's check loop.
struct CheckLoop {
  CheckSettings Check;
  std::shared_ptr<api::HTTPClient> HTTP;  // null: no checks
  std::shared_ptr<base::Logger> Logger;   // null: the process-wide default
  // Waits until d has passed (true) or ctx has ended (false); null: ctx.Sleep.
  std::function<bool(const base::Context& ctx, base::Duration d)> Wait;
  // Random numbers for the schedule; null: a random device.
  std::function<uint64_t()> Random;
  // Told each verified newer release, on the loop's thread, at every check
  // that finds one (the listener tells the player once per version).
  std::function<void(const Release&)> OnNewer;
  // Told the outcome of every check, on the loop's thread; for tests.
  std::function<void(const base::Result<std::optional<Release>>&)> AfterCheck;
};

// Checks on the schedule above until ctx ends. A failure is logged at DEBUG
// and tried again at the next check, a bad signature is an ERROR record, a
// newer release an INFO record and handed to OnNewer, a release that is not
// newer a DEBUG record. Returns at once when FeedURL is empty or HTTP null.
void RunCheckLoop(const base::Context& ctx, const CheckLoop& loop);

}  // namespace update
