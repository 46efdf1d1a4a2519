/*
 * Turns the per-account upload record into JSON text and back, and keeps its entries up to date in
 * memory. Loading runs from LoadState through ParseState to Decode and ReadAccount; saving runs
 * from SaveState through EncodeState to an atomic private write. The member names and the defaults
 * for absent members must agree on both paths, or a saved record would not load back the same. The
 * Record methods and AdoptAccountEntry change just the record in memory, so a change lasts beyond
 * the process once SaveState has succeeded.
 */
#include "internal/localfiles/state.h"

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/localfiles/acl.h"

namespace localfiles {
namespace {

// SaveState stamps this number and ParseState refuses any other, so raising it makes existing
// files unreadable unless ParseState learns to accept them.
constexpr int64_t kStateVersion = 1;

// Reads the members EncodeState writes, under the same names. An absent member keeps its default,
// which is why EncodeState can leave out zero figures. On an error out may be half filled; Decode
// then drops it.
[[nodiscard]] base::Status ReadAccount(const base::Json& v, AccountState& out) {
  RETURN_IF_ERROR(base::ExpectObject(v));
  RETURN_IF_ERROR(base::ReadMember(v, "account", out.Account));
  RETURN_IF_ERROR(base::ReadMember(v, "sv_path", out.SVPath));
  RETURN_IF_ERROR(base::ReadMember(v, "has_uploaded", out.HasUploaded));
  RETURN_IF_ERROR(base::ReadMember(v, "upload_state", out.UploadState));
  RETURN_IF_ERROR(base::ReadMember(v, "last_upload_at", out.LastUploadAt));
  RETURN_IF_ERROR(base::ReadMember(v, "last_upload_id", out.LastUploadID));
  RETURN_IF_ERROR(base::ReadMember(v, "last_new_events", out.LastNewEvents));
  RETURN_IF_ERROR(base::ReadMember(v, "last_minutes_granted", out.LastMinutesGranted));
  RETURN_IF_ERROR(base::ReadMember(v, "last_names_upload_at", out.LastNamesUploadAt));
  RETURN_IF_ERROR(base::ReadMember(v, "last_error", out.LastError));
  return base::Ok();
}

// Fills out in place without judging the version: a file with no version leaves it 0, which
// ParseState refuses. Accounts that are missing or null leave the map empty.
[[nodiscard]] base::Status Decode(std::string_view text, PersistedState& out) {
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(text));
  RETURN_IF_ERROR(base::ExpectObject(doc));
  RETURN_IF_ERROR(base::ReadMember(doc, "version", out.Version));
  return base::ReadMember(doc, "accounts", [&](const base::Json& accounts) -> base::Status {
    if (!accounts.is_object()) return std::unexpected(base::Error("cannot unmarshal non-object into accounts"));
    for (const auto& [key, value] : accounts.items()) {
      if (value.is_null()) continue;  // no data: the same as a missing entry
      AccountState entry;
      if (auto st = ReadAccount(value, entry); !st) {
        // Adds the quoted key, so that the message tells which account's entry is broken.
        return std::unexpected(base::Wrapf(st.error(), "{}", base::Quote(key)));
      }
      out.Accounts[key] = std::move(entry);
    }
    return base::Ok();
  });
}

}  // namespace

// Overwrites the figures even with zeros, so they describe this upload alone; LastNamesUploadAt is
// left as it was.
void AccountState::RecordEventsUpload(const watcher::ScanMarker& marker, const std::vector<uint32_t>& nameGaps,
                                      base::Time at, uint64_t uploadID, int64_t newEvents, int64_t minutesGranted) {
  // Names already sent do not become open gaps again: with 1 sent, an answer of {1, 8} leaves {8}
  // open.
  UploadState = UploadState.WithEventsUploaded(marker, nameGaps);
  HasUploaded = true;
  LastUploadAt = at;
  LastUploadID = uploadID;
  LastNewEvents = newEvents;
  LastMinutesGranted = minutesGranted;
  LastError.clear();
}

// Leaves HasUploaded and the figures of the last events upload untouched, since no events were
// sent.
void AccountState::RecordNamesUpload(const std::vector<uint32_t>& includedIDs, const std::vector<uint32_t>& nameGaps,
                                     base::Time at) {
  UploadState = UploadState.WithNamesUploaded(includedIDs, nameGaps);
  LastNamesUploadAt = at;
  LastError.clear();
}

std::string accountStateKey(std::string_view account) { return base::ToLowerASCII(base::TrimSpace(account)); }

// The account is trimmed but the folder is not: " A " with "/wow/_Classic_" gives
// "a|/wow/_classic_".
std::string AccountEntryKey(std::string_view account, std::string_view versionDir) {
  if (versionDir.empty()) return accountStateKey(account);
  return accountStateKey(account) + "|" + base::ToLowerASCII(versionDir);
}

namespace {

// The key's own entry wins, even if its path differs. Otherwise the entries are scanned in key
// order and the first with the same path is taken.
std::map<std::string, AccountState>::const_iterator findByPath(const PersistedState& state, const std::string& key,
                                                               std::string_view svPath) {
  if (auto it = state.Accounts.find(key); it != state.Accounts.end()) return it;
  for (auto it = state.Accounts.begin(); it != state.Accounts.end(); ++it) {
    // Entries without a path are skipped, or an empty svPath would match them.
    if (!it->second.SVPath.empty() && base::EqualFoldASCII(it->second.SVPath, svPath)) return it;
  }
  return state.Accounts.end();
}

}  // namespace

// The pointer leads into the map: it survives the insertion of other entries, but not the removal
// of its own.
const AccountState* FindAccountEntry(const PersistedState& state, const std::string& key, std::string_view svPath) {
  auto it = findByPath(state, key, svPath);
  return it == state.Accounts.end() ? nullptr : &it->second;
}

std::optional<std::string> AdoptAccountEntry(PersistedState& state, const std::string& key, std::string_view svPath) {
  // An existing entry under key is never overwritten, and the insert below cannot collide.
  if (state.Accounts.contains(key)) return std::nullopt;
  for (auto it = state.Accounts.begin(); it != state.Accounts.end(); ++it) {
    if (it->second.SVPath.empty() || !base::EqualFoldASCII(it->second.SVPath, svPath)) continue;
    // Moves the map node itself, so the entry's contents are not copied. Extracting invalidates
    // the iterator, so the loop must not go on after this.
    auto node = state.Accounts.extract(it);
    // Copies the old key before the next line replaces it.
    std::optional<std::string> from(std::in_place, node.key());
    node.key() = key;
    state.Accounts.insert(std::move(node));
    return from;
  }
  return std::nullopt;
}

std::shared_ptr<PersistedState> newEmptyState() {
  auto state = std::make_shared<PersistedState>();
  // A default PersistedState has version 0, which would not load again.
  state->Version = kStateVersion;
  return state;
}

std::string EncodeState(const PersistedState& state) {
  std::string out;
  base::JsonWriter w(out, {.indent = true});
  w.BeginObject();
  w.Key("version").Int(state.Version);
  w.Key("accounts").BeginObject();
  // The map is sorted by key, so equal records give identical text.
  for (const auto& [key, a] : state.Accounts) {
    w.Key(key).BeginObject();
    w.Key("account").String(a.Account);
    w.Key("sv_path").String(a.SVPath);
    w.Key("has_uploaded").Bool(a.HasUploaded);
    w.Key("upload_state");
    watcher::WriteUploadState(w, a.UploadState);
    if (a.LastUploadAt) w.Key("last_upload_at").String(a.LastUploadAt->FormatRFC3339Nano());
    // Zero figures, unset times and an empty error are left out; loading restores them as
    // defaults.
    if (a.LastUploadID != 0) w.Key("last_upload_id").Uint(a.LastUploadID);
    if (a.LastNewEvents != 0) w.Key("last_new_events").Int(a.LastNewEvents);
    if (a.LastMinutesGranted != 0) w.Key("last_minutes_granted").Int(a.LastMinutesGranted);
    if (a.LastNamesUploadAt) w.Key("last_names_upload_at").String(a.LastNamesUploadAt->FormatRFC3339Nano());
    if (!a.LastError.empty()) w.Key("last_error").String(a.LastError);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  out += '\n';
  return out;
}

Loaded<std::shared_ptr<PersistedState>> LoadState(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a file that does not exist yields an empty record. Any other read failure is reported,
    // so the caller does not mistake an unreadable history for none.
    if (base::IsNotExist(text.error())) return {newEmptyState(), false};
    return {std::unexpected(base::Wrapf(text.error(), "read state {}", path)), false};
  }
  auto state = ParseState(*text, path);
  if (!state) return {std::unexpected(std::move(state).error()), true};
  return {std::make_shared<PersistedState>(*std::move(state)), true};
}

base::Result<PersistedState> ParseState(std::string_view text, std::string_view name) {
  PersistedState state;
  if (auto st = Decode(text, state); !st) return std::unexpected(base::Wrapf(st.error(), "parse state {}", name));
  // Checked after the whole text is decoded, so a file of another version whose members do not fit
  // gives a parse error instead.
  if (state.Version != kStateVersion) {
    return std::unexpected(base::Errorf("unsupported state version {} (want {})", state.Version, kStateVersion));
  }
  return state;
}

base::Status SaveState(const std::string& path, PersistedState& state) {
  // Set before encoding, and it stays set in the caller's record even if the write fails.
  state.Version = kStateVersion;
  return atomicWritePrivateFile(path, EncodeState(state));
}

}  // namespace localfiles
