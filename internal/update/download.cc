/*
 * Brings a release's setup into the updates folder under its final name, and clears out setups of
 * other versions. DownloadRelease first looks for a finished setup, then for a part left by an
 * earlier transfer, and lets fetch append what is missing. The part file is the only state kept
 * between attempts and calls: its size says where to go on. Size and SHA-256 are checked over the
 * whole file before it is renamed, so a broken or wrong transfer never gets the final name.
 */
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/localfiles/acl.h"
#include "internal/update/update.h"
#include "internal/update/update_internal.h"
#include "internal/watcher/signature.h"

namespace update {
namespace {

constexpr std::string_view kSetupPrefix = "AmbervaleWatcher-Setup-";
constexpr std::string_view kSetupSuffix = ".exe";
// Appended to the full setup name, so a part begins with kSetupPrefix too and RemoveOldDownloads
// finds it.
constexpr std::string_view kPartSuffix = ".part";
constexpr int kPrivateFile = 0600;
// How often one download continues a transfer that broke off.
constexpr int kMaxContinuations = 3;

// The SHA-256 of a file, read piece by piece, in lower-case hex.
[[nodiscard]] base::Result<std::string> fileSHA256(const std::string& path) {
  ASSIGN_OR_RETURN(base::File file, base::File::OpenForRead(path));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string buf(65536, '\0');
  for (;;) {
    ASSIGN_OR_RETURN(const size_t n, file.Read(buf.data(), buf.size()));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
  }
  // The raw digest is 32 bytes, which HexEncode turns into the 64 characters that release.SHA256
  // is compared with.
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  return base::HexEncode(digest);
}

// The size of the file at path; 0 when there is none.
[[nodiscard]] base::Result<int64_t> sizeOrZero(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return int64_t{0};
    return std::unexpected(info.error());
  }
  if (info->isDir) return std::unexpected(base::Errorf("{} is a folder", base::Quote(path)));
  return info->size;
}

// Removes path; a missing file is fine. The failure to remove is worth
// less than the cause at hand, which the caller returns.
void removeQuietly(const std::string& path) { (void)base::Remove(path); }

// Whether the file at path has the release's size and digest.
[[nodiscard]] base::Status checkSetup(const std::string& path, const Release& release) {
  // The size is compared first because it costs no reading: 900 bytes of a 1000-byte setup are
  // refused without hashing. A missing file counts as 0 bytes and so as short.
  ASSIGN_OR_RETURN(const int64_t size, sizeOrZero(path));
  if (size < release.Size)
    return std::unexpected(base::Wrapf(ErrDownloadShort(), "{} of {} bytes", size, release.Size));
  if (size > release.Size) {
    return std::unexpected(base::Wrapf(ErrDownloadTooLarge(), "{} of {} bytes", size, release.Size));
  }
  ASSIGN_OR_RETURN(const std::string digest, fileSHA256(path));
  if (digest != release.SHA256) return std::unexpected(base::Wrapf(ErrDownloadHash(), "sha256 {}", digest));
  return base::Ok();
}

// The first byte that a 206 answer's Content-Range ("bytes 100-999/1000")
// gives, or -1 for another text.
int64_t rangeStart(std::string_view contentRange) {
  constexpr std::string_view kUnit = "bytes ";
  if (contentRange.substr(0, kUnit.size()) != kUnit) return -1;
  contentRange.remove_prefix(kUnit.size());
  int64_t start = 0;
  size_t digits = 0;
  for (char c : contentRange) {
    if (c < '0' || c > '9') break;
    // Fifteen digits stay far below the int64_t limit, so start cannot overflow.
    if (++digits > 15) return -1;
    start = start * 10 + (c - '0');
  }
  if (digits == 0 || digits >= contentRange.size() || contentRange[digits] != '-') return -1;
  return start;
}

[[nodiscard]] base::Status validRelease(const Release& release) {
  if (!IsVersion(release.Version)) {
    return std::unexpected(base::Wrapf(ErrBadVersion(), "version {}", base::Quote(release.Version)));
  }
  if (!isHTTPSURL(release.URL)) return std::unexpected(base::Wrapf(ErrNotHTTPS(), "url {}", base::Quote(release.URL)));
  if (release.Size <= 0 || release.Size > kMaxSetupSize) {
    return std::unexpected(base::Wrapf(ErrBadSize(), "size {}", release.Size));
  }
  if (!base::IsLowerHex(release.SHA256, 64)) {
    return std::unexpected(base::Wrapf(ErrBadHash(), "sha256 {}", base::Quote(release.SHA256)));
  }
  return base::Ok();
}

// Fetches the rest of the setup into part, which holds `have` bytes of it.
// Errors of the transfer leave part as it is for the next attempt.
[[nodiscard]] base::Status fetch(api::HTTPClient& http, const Release& release, const std::string& part, int64_t have,
                                 const Progress& progress, const base::Context& ctx) {
  api::HTTPRequest request{.url = release.URL,
                           .headers = {{"User-Agent", api::UserAgent()}},
                           .method = api::HTTPMethod::kGet,
                           .maxRedirects = 5};
  if (have > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", have)});
  // One byte beyond the size shows a larger answer; the rest is not read.
  const auto limit = static_cast<size_t>(release.Size) + 1;
  ASSIGN_OR_RETURN(std::unique_ptr<api::HTTPBodyStream> body, http.Open(ctx, std::move(request), limit));

  // The part is opened only once the status is accepted, so an answer such as 404 or 503 leaves
  // the bytes already held untouched.
  bool truncate = false;
  if (body->Status() == 200) {
    // The whole setup again: what was there goes.
    truncate = have > 0;
    have = 0;
  } else if (body->Status() == 206 && have > 0) {
    // Appending at another offset would leave a gap or an overlap. With 400 bytes held, "bytes
    // 0-999/1000" is refused, and the part goes so that the next call starts from byte 0.
    const std::string range = body->Header("Content-Range");
    if (rangeStart(range) != have) {
      removeQuietly(part);
      return std::unexpected(
          base::Wrapf(ErrHTTPStatus(), "download continued at {} instead of byte {}", base::Quote(range), have));
    }
  } else {
    // A 206 with nothing held ends here as well, since no Range was sent.
    return std::unexpected(base::Wrapf(ErrHTTPStatus(), "download answered {}", body->Status()));
  }

  ASSIGN_OR_RETURN(base::File file, base::File::OpenForAppend(part, truncate, kPrivateFile));
  RETURN_IF_ERROR(localfiles::restrictFileACL(part));
  std::string buf(65536, '\0');
  int64_t held = have;
  // Reports the starting point before any byte arrives: the bytes held when continuing, 0 after a
  // 200. Progress can therefore fall back when the server sends the whole setup again.
  if (progress) progress(held, release.Size);
  for (;;) {
    ASSIGN_OR_RETURN(const size_t n, body->Read(buf.data(), buf.size()));
    if (n == 0) break;
    // With a size of 1000 and 990 bytes held, a read of 11 is refused before it is written. The
    // file is closed first because Windows may refuse to remove one that is open.
    if (held + static_cast<int64_t>(n) > release.Size) {
      (void)file.Close();
      removeQuietly(part);
      return std::unexpected(base::Wrapf(ErrDownloadTooLarge(), "more than {} bytes", release.Size));
    }
    RETURN_IF_ERROR(file.Write(std::string_view(buf.data(), n)));
    held += static_cast<int64_t>(n);
    if (progress) progress(held, release.Size);
  }
  // The contents go to disk before DownloadRelease gives the file its final name.
  RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

}  // namespace

std::string UpdatesDir(const std::string& dataDir) { return base::JoinPath(dataDir, "updates"); }

std::string SetupFileName(std::string_view version) {
  return fmt::format("{}{}{}", kSetupPrefix, version, kSetupSuffix);
}

[[nodiscard]] base::Result<std::string> DownloadRelease(api::HTTPClient& http, const Release& release,
                                                        const std::string& dataDir, const Progress& progress,
                                                        const base::Context& ctx) {
  // The version becomes part of a file name below. Only digits and dots pass IsVersion, so a text
  // like "../../9.0.0" cannot lead the path out of the updates folder.
  RETURN_IF_ERROR(validRelease(release));
  watcher::InitCrypto();
  const std::string dir = UpdatesDir(dataDir);
  RETURN_IF_ERROR(localfiles::restrictDirPermissions(dir));
  const std::string setup = base::JoinPath(dir, SetupFileName(release.Version));
  const std::string part = setup + std::string(kPartSuffix);

  // A setup downloaded before counts only while it is still the one named.
  ASSIGN_OR_RETURN(const int64_t kept, sizeOrZero(setup));
  if (kept > 0) {
    // The whole file is hashed again, so a setup that was damaged, or whose release now names
    // another digest, is removed and fetched anew. A match needs no request at all.
    if (checkSetup(setup, release)) {
      if (progress) progress(release.Size, release.Size);
      return setup;
    }
    RETURN_IF_ERROR(base::Remove(setup));
  }

  ASSIGN_OR_RETURN(int64_t have, sizeOrZero(part));
  if (have > release.Size) {
    RETURN_IF_ERROR(base::Remove(part));
    have = 0;
  }
  // A transfer that breaks off after bringing more of the setup is
  // continued at once, a few times.
  for (int attempt = 0; have < release.Size; ++attempt) {
    auto fetched = fetch(http, release, part, have, progress, ctx);
    if (fetched) break;
    ASSIGN_OR_RETURN(const int64_t now, sizeOrZero(part));
    // Only a broken read that still brought bytes is continued. If a part of 400 bytes is no
    // larger after the attempt, or was started over and broke off at 300, the error goes to the
    // caller. If the read broke after the last byte, now equals the size, the loop ends and the
    // digest decides.
    if (attempt >= kMaxContinuations || ctx.Done() || now <= have ||
        fetched.error().As<api::HTTPReadError>() == nullptr) {
      return std::unexpected(fetched.error());
    }
    have = now;
  }

  // A bad part must go: at full size it would skip the loop on every later call and fail here
  // again.
  if (auto st = checkSetup(part, release); !st) {
    removeQuietly(part);
    return std::unexpected(base::Wrapf(st.error(), "download of {}", release.Version));
  }
  RETURN_IF_ERROR(base::Rename(part, setup));
  // Syncing the folder makes the rename itself last through a power loss, not just the file's
  // contents.
  RETURN_IF_ERROR(base::SyncDir(dir));
  return setup;
}

[[nodiscard]] base::Status RemoveOldDownloads(const std::string& dataDir, std::string_view keepVersion) {
  const std::string dir = UpdatesDir(dataDir);
  const std::string keep = keepVersion.empty() ? std::string() : SetupFileName(keepVersion);
  std::error_code ec;
  std::filesystem::directory_iterator it(base::PathFromUTF8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return std::unexpected(base::PathError("read folder", dir, ec));
  }
  // When increment fails, the iterator becomes the end iterator and the loop stops, so ec has to
  // be looked at after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = base::PathToUTF8(it->path().filename());
    // Files without the prefix stay, among them setup.log, which the setup writes in this same
    // folder.
    if (!name.starts_with(kSetupPrefix)) continue;
    if (!keep.empty() && (name == keep || name == keep + std::string(kPartSuffix))) continue;
    RETURN_IF_ERROR(base::Remove(base::PathToUTF8(it->path())));
  }
  if (ec) return std::unexpected(base::PathError("read folder", dir, ec));
  return base::Ok();
}

}  // namespace update
