/*
 * Turns the text of a release feed into a Release that the rest of the update code can act on, or
 * into an error that names the reason. VerifyFeed takes the manifest and its signature from the
 * outer JSON, verifies the signature, and only then parses the manifest and checks its fields.
 * Version parsing, the URL test and the error sentinels are shared with the check and the
 * download, which refuse bad values by the same rules.
 */
#include <charconv>
#include <cstring>
#include <limits>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/update/update.h"
#include "internal/update/update_internal.h"
#include "internal/watcher/signature.h"

namespace update {
namespace {

// The three numbers of a version, or nothing for a text that is not one.
std::optional<std::array<uint32_t, 3>> parseVersion(std::string_view text) {
  std::array<uint32_t, 3> parts{};
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Nine digits reach at most 999999999, which fits uint32_t, so from_chars below cannot
    // overflow and its result needs no look.
    if (pos == start || pos - start > 9) return std::nullopt;
    std::from_chars(text.data() + start, text.data() + pos, parts[i]);
  }
  if (pos != text.size()) return std::nullopt;
  return parts;
}

// A member that must be there and be a string.
[[nodiscard]] base::Result<std::string> stringMember(const base::Json& object, std::string_view name) {
  const base::Json* value = base::FindMember(object, name);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(base::Wrapf(ErrBadFeed(), "member {} missing or not a string", name));
  }
  return value->get<std::string>();
}

}  // namespace

bool isHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && base::ToLowerASCII(url.substr(0, kScheme.size())) == kScheme;
}

// Callers tell errors apart by these sentinels through Is, which still finds one after Wrapf has
// put details around it. Each is built at its first use, so no other file's static initialization
// can come too early for it.
const base::Error& ErrBadFeed() {
  static const base::Error err = base::Error::Sentinel("not a release feed");
  return err;
}
const base::Error& ErrBadSignature() {
  static const base::Error err = base::Error::Sentinel("the release manifest's signature does not verify");
  return err;
}
const base::Error& ErrBadVersion() {
  static const base::Error err = base::Error::Sentinel("not a version");
  return err;
}
const base::Error& ErrNotHTTPS() {
  static const base::Error err = base::Error::Sentinel("not an https url");
  return err;
}
const base::Error& ErrBadSize() {
  static const base::Error err = base::Error::Sentinel("not a setup's size");
  return err;
}
const base::Error& ErrBadHash() {
  static const base::Error err = base::Error::Sentinel("not a sha-256 digest");
  return err;
}
const base::Error& ErrFeedTooLarge() {
  static const base::Error err = base::Error::Sentinel("release feed larger than 64 KiB");
  return err;
}
const base::Error& ErrHTTPStatus() {
  static const base::Error err = base::Error::Sentinel("unexpected answer status");
  return err;
}
const base::Error& ErrDownloadTooLarge() {
  static const base::Error err = base::Error::Sentinel("download larger than the release's size");
  return err;
}
const base::Error& ErrDownloadShort() {
  static const base::Error err = base::Error::Sentinel("download ended before the release's size");
  return err;
}
const base::Error& ErrDownloadHash() {
  static const base::Error err = base::Error::Sentinel("download's sha-256 is not the release's");
  return err;
}

std::array<uint8_t, 32> ReleasePublicKey() {
  std::array<uint8_t, 32> key{};
  auto bytes = base::HexDecode(AMBERVALE_RELEASE_PUBLIC_KEY_HEX);
  // CMake checked the text; a build without a valid one verifies nothing.
  if (bytes && bytes->size() == key.size()) std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

bool ReleaseKeyGenerated() { return AMBERVALE_RELEASE_KEY_GENERATED != 0; }

bool IsVersion(std::string_view text) { return parseVersion(text).has_value(); }

bool IsNewer(std::string_view candidate, std::string_view running) {
  const auto c = parseVersion(candidate);
  const auto r = parseVersion(running);
  // Arrays compare from the first number on, as numbers: {0,1,10} is above {0,1,9}, and {1,0,0}
  // above {0,99,99}. A text on either side that is not a version gives false.
  return c && r && *c > *r;
}

[[nodiscard]] base::Result<Release> VerifyFeed(std::string_view document,
                                               std::span<const uint8_t, 32> releasePublicKey) {
  if (document.size() > kMaxFeedSize) return std::unexpected(ErrFeedTooLarge());
  auto outer = base::ParseJson(document);
  if (!outer) return std::unexpected(base::Wrapf(ErrBadFeed(), "{}", outer.error().message()));
  if (!outer->is_object()) return std::unexpected(base::Wrapf(ErrBadFeed(), "not an object"));
  // The manifest is a JSON string that itself holds JSON. The signature covers the exact bytes of
  // that string, so it must be verified on this text and not on a parsed and rewritten form.
  ASSIGN_OR_RETURN(const std::string manifestText, stringMember(*outer, "manifest"));
  ASSIGN_OR_RETURN(const std::string signatureHex, stringMember(*outer, "signature"));

  // Nothing of the manifest is read before its signature verifies.
  auto signature = base::HexDecode(signatureHex);
  const std::string_view key(reinterpret_cast<const char*>(releasePublicKey.data()), releasePublicKey.size());
  // Text that is not hex, a length other than 64 bytes and a signature that does not match all
  // give the same error. The length is tested before the bytes reach VerifyEd25519.
  if (!signature || signature->size() != 64 || !watcher::VerifyEd25519(key, manifestText, *signature)) {
    return std::unexpected(ErrBadSignature());
  }

  auto manifest = base::ParseJson(manifestText);
  if (!manifest) return std::unexpected(base::Wrapf(ErrBadFeed(), "manifest: {}", manifest.error().message()));
  if (!manifest->is_object()) return std::unexpected(base::Wrapf(ErrBadFeed(), "manifest: not an object"));
  Release release;
  ASSIGN_OR_RETURN(release.Version, stringMember(*manifest, "version"));
  ASSIGN_OR_RETURN(release.URL, stringMember(*manifest, "url"));
  ASSIGN_OR_RETURN(release.SHA256, stringMember(*manifest, "sha256"));
  ASSIGN_OR_RETURN(release.Date, stringMember(*manifest, "date"));
  ASSIGN_OR_RETURN(release.Note, stringMember(*manifest, "note"));
  const base::Json* size = base::FindMember(*manifest, "size");
  if (size == nullptr || !size->is_number_integer()) {
    return std::unexpected(base::Wrapf(ErrBadSize(), "member size missing or not an integer"));
  }
  // A number above the int64_t range is held at the maximum instead of wrapping to a negative one,
  // and then meets the range check below like other sizes.
  release.Size = size->is_number_unsigned() && size->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}
                     ? std::numeric_limits<int64_t>::max()
                     : size->get<int64_t>();

  if (!IsVersion(release.Version)) {
    return std::unexpected(base::Wrapf(ErrBadVersion(), "version {}", base::Quote(release.Version)));
  }
  if (!isHTTPSURL(release.URL)) return std::unexpected(base::Wrapf(ErrNotHTTPS(), "url {}", base::Quote(release.URL)));
  if (release.Size <= 0 || release.Size > kMaxSetupSize) {
    return std::unexpected(base::Wrapf(ErrBadSize(), "size {}", release.Size));
  }
  // Upper-case digits are accepted in the feed but stored in lower case, because the download
  // compares this text with the lower-case output of HexEncode.
  release.SHA256 = base::ToLowerASCII(release.SHA256);
  if (!base::IsLowerHex(release.SHA256, 64)) {
    return std::unexpected(base::Wrapf(ErrBadHash(), "sha256 {}", base::Quote(release.SHA256)));
  }
  return release;
}

}  // namespace update
