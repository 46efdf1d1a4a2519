// The addon's SavedVariables data: the typed record extracted from the global
// AmbervaleDB of an AmberVale.lua file (ParseSavedVariables), the discovery
// of the accounts' files below a WoW installation (DiscoverSavedVariables)
// and loading one file with a retry (LoadSavedVariables).
//
// Nullable records are std::optional; the record keeps the parsed root table
// itself as RawRoot (a shared reference). No function here keeps state; all
// may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fingerprint.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luavalue.h"
#include "internal/watcher/watcher.h"

namespace watcherclient {

// The name of the addon's global in its SavedVariables file.
inline constexpr std::string_view kSVGlobalName = "AmbervaleDB";
// The only layout version of AmbervaleDB this program reads.
inline constexpr int64_t kSVFormatVersion = 1;

// One auction or mail event as the addon recorded it. It is the wire record
// itself: an events upload carries the file's events as they are. Optional
// fields tell an absent key from zero or empty.
using SVEvent = watcher::EventInput;

struct InventoryItem {
  uint32_t ItemID = 0;
  int64_t Quantity = 0;
};

struct InventorySnapshot {
  int64_t TakenAt = 0;
  std::string CharName;
  std::vector<InventoryItem> Bags;  // always present, possibly empty
  std::vector<InventoryItem> Bank;  // always present, possibly empty
};

// The realm the addon determined for the character.
struct ResolvedRealm {
  std::string Name;
  std::string Source;
  int64_t UpdatedAt = 0;
  bool MismatchLogged = false;
};

struct SavedVariables {
  int64_t FormatVersion = 0;
  std::string PlayerName;
  std::optional<watcher::ScanMarker> LastScanMarker;
  std::vector<SVEvent> AGHEvents;
  std::optional<watcherclient::InventorySnapshot> InventorySnapshot;
  std::vector<uint32_t> ItemNameGaps;
  std::map<uint32_t, std::string> ResolvedItemNames;
  std::optional<watcherclient::ResolvedRealm> ResolvedRealm;
  // The AmbervaleDB table itself, as parsed (not a copy); never null on
  // success. Changing it changes what FormatLuaAssignment writes.
  lua::LuaTablePtr RawRoot;
};

// Marks ParseSavedVariables' refusal of a file without the addon's data:
// no AmbervaleDB, one that is no table, or one without format_version (an
// empty table). Found with Error::As.
class SVWithoutAddonData : public base::ErrorDetail {};

// Parses a whole AmberVale.lua file and extracts the addon's data. Reader
// errors are returned unchanged ("lua:L:C: ..."); extraction errors name the
// key ("agh_events[4]: quantity must be an integer").
[[nodiscard]] base::Result<SavedVariables> ParseSavedVariables(std::string_view data);

// The keys under AmbervaleDB holding the market statistics the watcher
// writes, most of a large file; of them, reads need only market_data's own
// fields (status shows market_data.updated_at).
inline constexpr std::string_view kSVMarketKeys[] = {"market_data", "market_houses"};
// The reader options of reads that extract the addon's data and write
// nothing: market_data and market_houses without their nested tables (their
// own fields such as market_data.updated_at stay). Accepts and refuses
// exactly what the full read does.
inline constexpr lua::ParseOptions kSVExtractOptions{.ShallowKeys = kSVMarketKeys};

// ParseSavedVariables with reader options; with kSVExtractOptions the
// record's RawRoot lacks the market tables' items and must not be written.
[[nodiscard]] base::Result<SavedVariables> ParseSavedVariables(std::string_view data, const lua::ParseOptions& options);

// The characters the file knows, as players name them: the player name,
// the inventory snapshot's character and the events' characters, each once,
// in that order (events in file order); empty names are left out.
std::vector<std::string> CharacterNames(const SavedVariables& sv);

// market_data.updated_at, when the file holds market data written by the
// watcher (the service's generation time, Unix seconds).
std::optional<int64_t> MarketDataUpdatedAt(const SavedVariables& sv);

// The elements of a table in list order: the positional items, then the
// values of the integer keys in ascending key order. A null table gives none.
std::vector<lua::LuaValue> tableElementsInOrder(const lua::LuaTablePtr& table);
// Fills event from one element table of agh_events.
[[nodiscard]] base::Status parseSVEvent(const lua::LuaTablePtr& table, SVEvent& event);
[[nodiscard]] base::Result<watcherclient::InventorySnapshot> parseInventorySnapshot(const lua::LuaTablePtr& table);
[[nodiscard]] base::Result<std::vector<InventoryItem>> parseInventoryItems(const lua::LuaTablePtr& table);

// One discovered account file.
struct AccountSV {
  std::string Account;  // the account folder's name as listed
  std::string Path;     // full path of its AmberVale.lua
  // Set only while several version folders are watched (DiscoverWoWRoots):
  // the version folder the account lies in, and the version's name for the
  // player ("Classic"). Empty for the one version folder of a plain wow_root.
  std::string VersionDir;
  std::string Version;

  // The name the player sees: the folder name, with the version in
  // parentheses when there is one ("12345678#1 (Classic)").
  std::string Name() const { return Version.empty() ? Account : Account + " (" + Version + ")"; }
};

// Retry settings of LoadSavedVariables. Both zero means the defaults: one
// retry after 150 milliseconds.
struct LoadOptions {
  int Retries = 0;                         // further attempts; negative: none
  std::chrono::nanoseconds RetryDelay{0};  // pause before each further attempt
};

// Lists the accounts below <wowRoot>/WTF/Account that have
// SavedVariables/AmberVale.lua, sorted by lower-cased name. A non-empty
// accounts list keeps only those names (trimmed, case-insensitive).
[[nodiscard]] base::Result<std::vector<AccountSV>> DiscoverSavedVariables(std::string_view wowRoot,
                                                                          const std::vector<std::string>& accounts);

// The fingerprints of the other addons' files beside an account's
// AmberVale.lua (addonFile), by file name: the *.lua files of its
// SavedVariables folder, AmberVale.lua left out (names compared without
// case), so neither the game's .bak copies nor temporary files. Nothing is
// read; a file that vanishes meanwhile, or is no regular file, is left out.
// Fails only when the folder cannot be listed.
[[nodiscard]] base::Result<std::map<std::string, base::FileFingerprint>> OtherSavedVariablesFingerprints(
    const std::string& addonFile);

// Reads and extracts one file, retrying every failure as LoadOptions says,
// except the refusals of a path that holds no regular file or one over the
// read limit (base::ErrNotRegularFile, base::ErrFileTooLarge), which come at
// once. onParsed, when set, is told the bytes that parsed before they go.
// Reads with kSVExtractOptions: the record is for reading, never for writing
// back (rewrites read the file afresh).
// Blocks for the pauses; does not observe cancellation.
[[nodiscard]] base::Result<SavedVariables> LoadSavedVariables(
    const std::string& path, LoadOptions options = {},
    const std::function<void(std::string_view bytes)>& onParsed = {});

// LoadSavedVariables with the pause supplied by the caller (tests).
[[nodiscard]] base::Result<SavedVariables> loadSavedVariablesWith(
    const std::string& path, LoadOptions options, const std::function<void(std::chrono::nanoseconds)>& sleep,
    const std::function<void(std::string_view bytes)>& onParsed = {});

}  // namespace watcherclient
