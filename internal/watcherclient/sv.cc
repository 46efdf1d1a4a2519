/*
 * Finds the addon's saved files under a game folder, reads them with retries and turns their Lua
 * tables into a SavedVariables. DiscoverSavedVariables gives the paths, and LoadSavedVariables
 * reads one of them and hands its bytes to ParseSavedVariables. The parser walks the root table
 * section by section with small typed readers that leave a field's default in place when its key
 * is absent. The main data is strict, so one wrong kind fails the whole file, while name gaps,
 * resolved names and the realm skip or default what they cannot use. The parsed root table is kept
 * in RawRoot for later lookups.
 */
#include "internal/watcherclient/sv.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"
#include "internal/lua/luaparser.h"

namespace watcherclient {
namespace {

namespace fs = std::filesystem;

// The largest uint32_t, held as a signed 64-bit value so that negative Lua integers compare
// correctly. A number checked against 0 or 1 and this bound can be cast to uint32_t without loss.
constexpr int64_t kMaxItemID = 4294967295;

// The cell under a string key, or null; read in place, without the copies
// (and reference counting) of a LuaValue.
const lua::LuaCell* FindCell(const lua::LuaTablePtr& t, std::string_view key) {
  // The pointer refers into the table, so it is good only while the table lives and is not
  // changed.
  auto it = t->Entries.find(key);
  return it == t->Entries.end() ? nullptr : &it.element()->cell;
}

// The integer reading of a cell (lua::LuaValue::AsInt64).
std::optional<int64_t> CellInt(const lua::LuaCell& cell) {
  // Integers are returned directly. Only floats go through a LuaValue, so that 1.0 can be read as
  // 1.
  if (cell.kind() == lua::KindInt) return cell.integer();
  if (cell.kind() == lua::KindFloat) return cell.value().AsInt64();
  return std::nullopt;
}

// Typed field readers. Each leaves `out` alone when the key is absent and
// fails with "<name> must be ..." when it holds the wrong kind.
[[nodiscard]] base::Status ReadInt(const lua::LuaTablePtr& t, std::string_view key, std::string_view name,
                                   int64_t& out) {
  const lua::LuaCell* cell = FindCell(t, key);
  if (cell == nullptr) return base::Ok();
  auto i = CellInt(*cell);
  // The name is separate from the key so that nested fields can report their full path, such as
  // last_scan_marker.timestamp.
  if (!i) return std::unexpected(base::Errorf("{} must be an integer", name));
  out = *i;
  return base::Ok();
}

// Absence stays distinct from zero: a fee of 0 sets the optional, while a missing fee leaves it
// empty.
[[nodiscard]] base::Status ReadOptInt(const lua::LuaTablePtr& t, std::string_view key, std::optional<int64_t>& out) {
  const lua::LuaCell* cell = FindCell(t, key);
  if (cell == nullptr) return base::Ok();
  auto i = CellInt(*cell);
  if (!i) return std::unexpected(base::Errorf("{} must be an integer", key));
  out = *i;
  return base::Ok();
}

[[nodiscard]] base::Status ReadString(const lua::LuaTablePtr& t, std::string_view key, std::string_view name,
                                      std::string& out) {
  const lua::LuaCell* cell = FindCell(t, key);
  if (cell == nullptr) return base::Ok();
  if (cell->kind() != lua::KindString) return std::unexpected(base::Errorf("{} must be a string", name));
  out = cell->string();
  return base::Ok();
}

// An empty string counts as present, so a mail_key of "" is kept as a value.
[[nodiscard]] base::Status ReadOptString(const lua::LuaTablePtr& t, std::string_view key,
                                         std::optional<std::string>& out) {
  const lua::LuaCell* cell = FindCell(t, key);
  if (cell == nullptr) return base::Ok();
  if (cell->kind() != lua::KindString) return std::unexpected(base::Errorf("{} must be a string", key));
  out = std::string(cell->string());
  return base::Ok();
}

[[nodiscard]] base::Status ReadBool(const lua::LuaTablePtr& t, std::string_view key, bool& out) {
  const lua::LuaCell* cell = FindCell(t, key);
  if (cell == nullptr) return base::Ok();
  if (cell->kind() != lua::KindBool) return std::unexpected(base::Errorf("{} must be a boolean", key));
  out = cell->boolean();
  return base::Ok();
}

// A present key must hold a table; null when absent.
[[nodiscard]] base::Result<lua::LuaTablePtr> ReadTable(const lua::LuaTablePtr& t, std::string_view key) {
  auto v = Get(t, key);
  // An absent key is a success with a null pointer, so callers must test the pointer before using
  // the table.
  if (!v) return lua::LuaTablePtr();
  auto table = v->AsTable();
  if (!table) return std::unexpected(base::Errorf("{} must be a table", key));
  return std::move(*table);
}

// A base-10 item ID written as a string key: digits only, 1..4294967295.
std::optional<uint32_t> ParseItemIDKey(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit also prevents overflow: value is at most 4294967295 before the
    // next step, and ten times that plus 9 fits easily in 64 bits. The text "4294967296" is
    // refused at its last digit.
    if (value > kMaxItemID) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Zero, negative, too large and non-integer values all give nothing, which lets the caller skip
// them without an error.
std::optional<uint32_t> ItemIDOf(const lua::LuaValue& v) {
  auto i = v.AsInt64();
  if (!i || *i < 1 || *i > kMaxItemID) return std::nullopt;
  return static_cast<uint32_t>(*i);
}

[[nodiscard]] base::Status ParseResolvedNames(const lua::LuaTablePtr& t, std::map<uint32_t, std::string>& out) {
  const auto* ints = t->IntEntries.elements();
  for (size_t i = 0; i < t->IntEntries.size(); ++i) {
    const std::string_view name = ints[i].cell.string();
    // A key outside the ID range is skipped, not reported, so one odd entry does not cost the file
    // its other names.
    if (ints[i].key < 1 || ints[i].key > kMaxItemID || name.empty()) continue;
    out[static_cast<uint32_t>(ints[i].key)] = std::string(name);
  }
  // String keys second, so they win over integer keys. Among string keys
  // naming the same ID ("7", "007") the byte-wise greatest wins, which is
  // the one with the fewest leading zeros.
  std::vector<std::pair<std::string_view, std::string_view>> keyed;
  const auto* entries = t->Entries.elements();
  for (size_t i = 0; i < t->Entries.size(); ++i) {
    const std::string_view name = entries[i].cell.string();
    if (name.empty() || !ParseItemIDKey(entries[i].key)) continue;
    // Both views point into the table's own strings, which t keeps alive until the names are
    // copied into out.
    keyed.emplace_back(entries[i].key.view(), name);
  }
  std::sort(keyed.begin(), keyed.end());
  // The second parse cannot fail, because only keys that parsed above were collected. Later
  // assignments replace earlier ones, so the sort order decides which name stays.
  for (const auto& [key, name] : keyed) out[*ParseItemIDKey(key)] = std::string(name);
  return base::Ok();
}

}  // namespace

// Returns the array part first, then the integer-keyed entries by ascending key; string keys are
// left out. With a, b in the array and entries 9 = d, 5 = c, the result is a, b, c, d. Positions
// in the result are therefore not Lua keys, and the indexes in the parser's error messages are
// these positions, counted from 0. A null table gives an empty list.
std::vector<lua::LuaValue> tableElementsInOrder(const lua::LuaTablePtr& table) {
  std::vector<lua::LuaValue> out;
  if (!table) return out;
  out.reserve(table->Array.size() + table->IntEntries.size());
  out.insert(out.end(), table->Array.begin(), table->Array.end());
  if (!table->IntEntries.empty()) {
    using Element = lua::LuaMap<int64_t>::Element;
    std::vector<const Element*> ints;
    ints.reserve(table->IntEntries.size());
    const Element* elements = table->IntEntries.elements();
    // Pointers are sorted instead of values, so each value is copied just once, into its final
    // place.
    for (size_t i = 0; i < table->IntEntries.size(); ++i) ints.push_back(&elements[i]);
    std::sort(ints.begin(), ints.end(), [](const Element* a, const Element* b) { return a->key < b->key; });
    for (const Element* e : ints) out.push_back(e->cell.value());
  }
  return out;
}

// Stops at the first field of the wrong kind. Missing fields keep the defaults of SVEvent, so e
// should be freshly made. Only kinds are checked here; the format of event_hash is checked by
// BuildEventsPayloads.
base::Status parseSVEvent(const lua::LuaTablePtr& t, SVEvent& e) {
  RETURN_IF_ERROR(ReadString(t, "typ", "typ", e.Typ));
  RETURN_IF_ERROR(ReadInt(t, "timestamp", "timestamp", e.Timestamp));
  RETURN_IF_ERROR(ReadOptInt(t, "item_id", e.ItemID));
  RETURN_IF_ERROR(ReadString(t, "item_name", "item_name", e.ItemName));
  RETURN_IF_ERROR(ReadInt(t, "quantity", "quantity", e.Quantity));
  RETURN_IF_ERROR(ReadOptInt(t, "unit_price", e.UnitPrice));
  RETURN_IF_ERROR(ReadOptInt(t, "duration", e.Duration));
  RETURN_IF_ERROR(ReadOptInt(t, "fee", e.Fee));
  RETURN_IF_ERROR(ReadOptInt(t, "deposit", e.Deposit));
  RETURN_IF_ERROR(ReadString(t, "house_id", "house_id", e.HouseID));
  RETURN_IF_ERROR(ReadString(t, "ruleset", "ruleset", e.Ruleset));
  RETURN_IF_ERROR(ReadString(t, "char_name", "char_name", e.CharName));
  RETURN_IF_ERROR(ReadString(t, "event_hash", "event_hash", e.EventHash));
  RETURN_IF_ERROR(ReadOptString(t, "mail_key", e.MailKey));
  RETURN_IF_ERROR(ReadBool(t, "is_test", e.IsTest));
  RETURN_IF_ERROR(ReadOptInt(t, "auction_id", e.AuctionID));
  return base::Ok();
}

// One bad entry fails the whole list, and the message starts with its position so that callers can
// put the list's name in front. A missing item_id or quantity is accepted and keeps its default.
base::Result<std::vector<InventoryItem>> parseInventoryItems(const lua::LuaTablePtr& table) {
  std::vector<InventoryItem> items;
  std::vector<lua::LuaValue> elements = tableElementsInOrder(table);
  items.reserve(elements.size());
  for (size_t j = 0; j < elements.size(); ++j) {
    auto t = elements[j].AsTable();
    if (!t) return std::unexpected(base::Errorf("[{}] is not a table", j));
    InventoryItem item;
    if (auto v = Get(*t, "item_id")) {
      auto id = v->AsInt64();
      // Unlike ItemIDOf, this accepts 0. The range check has to come before the cast, which would
      // otherwise wrap a large ID into another valid one.
      if (!id || *id < 0 || *id > kMaxItemID) return std::unexpected(base::Errorf("[{}].item_id invalid", j));
      item.ItemID = static_cast<uint32_t>(*id);
    }
    if (auto v = Get(*t, "quantity")) {
      auto q = v->AsInt64();
      if (!q) return std::unexpected(base::Errorf("[{}].quantity invalid", j));
      item.Quantity = *q;
    }
    items.push_back(item);
  }
  return items;
}

base::Result<watcherclient::InventorySnapshot> parseInventorySnapshot(const lua::LuaTablePtr& t) {
  watcherclient::InventorySnapshot snap;
  RETURN_IF_ERROR(ReadInt(t, "taken_at", "taken_at", snap.TakenAt));
  RETURN_IF_ERROR(ReadString(t, "char_name", "char_name", snap.CharName));
  // An absent bags or bank table leaves that list empty and is no error. The list's name is added
  // to an item's error here, and the caller adds inventory_snapshot.
  ASSIGN_OR_RETURN(auto bags, ReadTable(t, "bags"));
  if (bags) {
    auto items = parseInventoryItems(bags);
    if (!items) return std::unexpected(base::Wrapf(items.error(), "bags"));
    snap.Bags = std::move(*items);
  }
  ASSIGN_OR_RETURN(auto bank, ReadTable(t, "bank"));
  if (bank) {
    auto items = parseInventoryItems(bank);
    if (!items) return std::unexpected(base::Wrapf(items.error(), "bank"));
    snap.Bank = std::move(*items);
  }
  return snap;
}

namespace {

// An error of a file without the addon's data (SVWithoutAddonData).
base::Error WithoutAddonData(std::string message) {
  // The detail object lets a caller recognise this kind of failure by type, without comparing
  // message text.
  return base::Error::WithDetail(std::move(message), std::make_shared<SVWithoutAddonData>());
}

}  // namespace

base::Result<SavedVariables> ParseSavedVariables(std::string_view data) { return ParseSavedVariables(data, {}); }

// Checks the global, its kind and the format version before reading any section, since the fields
// below are understood only for kSVFormatVersion. Sections are then read in a fixed order, and the
// first failure ends the parse without a partial result.
base::Result<SavedVariables> ParseSavedVariables(std::string_view data, const lua::ParseOptions& options) {
  ASSIGN_OR_RETURN(lua::LuaGlobals globals, lua::ParseLua(data, options));
  auto global = globals.find(kSVGlobalName);
  if (global == globals.end()) return std::unexpected(WithoutAddonData(fmt::format("missing {} table", kSVGlobalName)));
  auto rootTable = global->second.AsTable();
  if (!rootTable) return std::unexpected(WithoutAddonData(fmt::format("{} is not a table", kSVGlobalName)));
  const lua::LuaTablePtr& root = *rootTable;

  SavedVariables sv;
  // Keeps the root table itself, so that data not read here, such as market_data, can still be
  // looked up by MarketDataUpdatedAt.
  sv.RawRoot = root;

  RETURN_IF_ERROR(ReadInt(root, "format_version", "format_version", sv.FormatVersion));
  // Zero stands for a missing key as well as a written 0, so an empty AmbervaleDB = { } ends here
  // and counts as a file without the addon's data. Any other wrong version is a plain error.
  if (sv.FormatVersion == 0) {
    return std::unexpected(
        WithoutAddonData(fmt::format("unsupported format_version {} (want {})", sv.FormatVersion, kSVFormatVersion)));
  }
  if (sv.FormatVersion != kSVFormatVersion) {
    return std::unexpected(base::Errorf("unsupported format_version {} (want {})", sv.FormatVersion, kSVFormatVersion));
  }

  RETURN_IF_ERROR(ReadString(root, "player_name", "player_name", sv.PlayerName));

  ASSIGN_OR_RETURN(auto markerTable, ReadTable(root, "last_scan_marker"));
  // The marker is set whenever its table exists, even if fields are missing from it.
  // BuildEventsPayloads checks the values later and refuses a file that has no marker.
  if (markerTable) {
    watcher::ScanMarker marker;
    RETURN_IF_ERROR(ReadInt(markerTable, "timestamp", "last_scan_marker.timestamp", marker.Timestamp));
    RETURN_IF_ERROR(ReadString(markerTable, "content_hash", "last_scan_marker.content_hash", marker.ContentHash));
    sv.LastScanMarker = std::move(marker);
  }

  ASSIGN_OR_RETURN(auto events, ReadTable(root, "agh_events"));
  if (events) {
    std::vector<lua::LuaValue> elements = tableElementsInOrder(events);
    sv.AGHEvents.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      auto t = elements[i].AsTable();
      if (!t) return std::unexpected(base::Errorf("agh_events[{}] is not a table", i));
      SVEvent event;
      // One malformed event fails the whole file, and the message gives its position in the list.
      if (auto st = parseSVEvent(*t, event); !st) {
        return std::unexpected(base::Wrapf(st.error(), "agh_events[{}]", i));
      }
      sv.AGHEvents.push_back(std::move(event));
    }
  }

  ASSIGN_OR_RETURN(auto snapshot, ReadTable(root, "inventory_snapshot"));
  if (snapshot) {
    auto snap = parseInventorySnapshot(snapshot);
    if (!snap) return std::unexpected(base::Wrapf(snap.error(), "inventory_snapshot"));
    sv.InventorySnapshot = std::move(*snap);
  }

  ASSIGN_OR_RETURN(auto gaps, ReadTable(root, "item_name_gaps"));
  if (gaps) {
    for (const lua::LuaValue& v : tableElementsInOrder(gaps)) {
      // Unusable IDs are skipped, so { 20, 10, 0 } gives 20 and 10. File order and duplicates are
      // kept.
      if (auto id = ItemIDOf(v)) sv.ItemNameGaps.push_back(*id);
    }
  }

  ASSIGN_OR_RETURN(auto names, ReadTable(root, "resolved_item_names"));
  if (names) RETURN_IF_ERROR(ParseResolvedNames(names, sv.ResolvedItemNames));

  ASSIGN_OR_RETURN(auto realmTable, ReadTable(root, "resolved_realm"));
  // The realm is read leniently: a field of the wrong kind keeps its default or becomes 0 or
  // false, and the rest of the file still parses.
  if (realmTable) {
    const lua::LuaTablePtr& t = realmTable;
    watcherclient::ResolvedRealm realm;
    if (auto v = Get(t, "name"); v && v->Kind == lua::KindString) realm.Name = v->Str.str();
    if (auto v = Get(t, "source"); v && v->Kind == lua::KindString) realm.Source = v->Str.str();
    if (auto v = Get(t, "updated_at")) realm.UpdatedAt = v->AsInt64().value_or(0);
    if (auto v = Get(t, "mismatch_logged")) realm.MismatchLogged = v->AsBool().value_or(false);
    sv.ResolvedRealm = std::move(realm);
  }

  return sv;
}

base::Result<std::vector<AccountSV>> DiscoverSavedVariables(std::string_view wowRoot,
                                                            const std::vector<std::string>& accounts) {
  if (base::TrimSpace(wowRoot).empty()) return std::unexpected(base::Error("wow root path is empty"));
  const fs::path accountDir = (base::PathFromUTF8(wowRoot) / "WTF" / "Account").lexically_normal();

  std::error_code ec;
  std::vector<fs::directory_entry> listing;
  // An error while opening or advancing sets ec, which ends the loop. It is reported below, so a
  // partly read listing is not mistaken for a complete one.
  for (fs::directory_iterator it(accountDir, ec), end; !ec && it != end; it.increment(ec)) {
    listing.push_back(*it);
  }
  if (ec) {
    return std::unexpected(base::SystemError(fmt::format("read {}", base::PathToUTF8(accountDir)), ec));
  }
  // Directory order is unspecified, so sorting by exact name gives a repeatable order. It also
  // settles the order of names that differ only in case, which the stable sort at the end keeps.
  std::sort(listing.begin(), listing.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });

  // Taken from the list as given, not from the trimmed set: an empty list means every account, but
  // a list of only blank names matches none.
  const bool filtered = !accounts.empty();
  std::set<std::string, std::less<>> wanted;
  for (const std::string& account : accounts) {
    std::string_view trimmed = base::TrimSpace(account);
    if (!trimmed.empty()) wanted.insert(base::ToLowerASCII(trimmed));
  }

  std::vector<AccountSV> found;
  for (const fs::directory_entry& entry : listing) {
    // Only real folders: a link (or on Windows a junction) to a folder
    // elsewhere is not followed.
    auto info = base::Lstat(base::PathToUTF8(entry.path()));
    if (!info || info->isLink || !info->isDir) continue;
    const std::string name = base::PathToUTF8(entry.path().filename());
    // A folder of this name directly under Account is not taken for an account.
    if (base::EqualFoldASCII(name, "SavedVariables")) continue;
    if (filtered && !wanted.contains(base::ToLowerASCII(name))) continue;
    const fs::path file = accountDir / entry.path().filename() / "SavedVariables" / "AmberVale.lua";
    std::error_code statEc;
    fs::file_status status = fs::status(file, statEc);
    // The status follows links, so the file itself may be a link. An account whose file is absent,
    // cannot be examined or is a directory is left out without an error.
    if (statEc || !fs::exists(status) || fs::is_directory(status)) continue;
    found.push_back(AccountSV{.Account = name, .Path = base::PathToUTF8(file)});
  }
  std::stable_sort(found.begin(), found.end(), [](const AccountSV& a, const AccountSV& b) {
    return base::ToLowerASCII(a.Account) < base::ToLowerASCII(b.Account);
  });
  return found;
}

base::Result<std::map<std::string, base::FileFingerprint>> OtherSavedVariablesFingerprints(
    const std::string& addonFile) {
  // Looks in the folder that holds addonFile and leaves out the addon's own file by name, so the
  // result covers the other .lua files beside it.
  const fs::path dir = base::PathFromUTF8(addonFile).parent_path();
  std::error_code ec;
  std::map<std::string, base::FileFingerprint> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathToUTF8(it->path().filename());
    // The length test must come first, because size() - 4 would wrap around for a shorter name.
    // The suffix has to be at the very end, so "x.lua.bak" is skipped.
    if (name.size() < 4 || !base::EqualFoldASCII(std::string_view(name).substr(name.size() - 4), ".lua")) continue;
    if (base::EqualFoldASCII(name, "AmberVale.lua")) continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    auto fp = base::StatFingerprint(base::PathToUTF8(it->path()));
    // A file that cannot be examined, for instance because it was removed after being listed, is
    // left out; only a failure to read the folder is an error.
    if (fp) found.emplace(name, *fp);
  }
  if (ec) return std::unexpected(base::SystemError(fmt::format("read {}", base::PathToUTF8(dir)), ec));
  return found;
}

// Reads and parses the file until one attempt succeeds or the attempts run out. The wait is a
// parameter, so a caller can run the retries without real delays. The final error wraps the last
// attempt's error; earlier ones are dropped.
base::Result<SavedVariables> loadSavedVariablesWith(const std::string& path, LoadOptions options,
                                                    const std::function<void(std::chrono::nanoseconds)>& sleep,
                                                    const std::function<void(std::string_view bytes)>& onParsed) {
  // Both fields at zero mean the default of one retry after 150 ms, hence two attempts. For a
  // single attempt a caller needs a negative Retries, or zero Retries with a nonzero delay.
  if (options.Retries == 0 && options.RetryDelay == std::chrono::nanoseconds::zero()) {
    options.Retries = 1;
    options.RetryDelay = std::chrono::milliseconds(150);
  }
  const int64_t attempts = options.Retries < 0 ? 1 : int64_t{options.Retries} + 1;
  std::optional<base::Error> last;
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    // The wait comes before each retry, so neither the first attempt nor the final failure is
    // delayed.
    if (attempt > 0 && options.RetryDelay > std::chrono::nanoseconds::zero()) sleep(options.RetryDelay);
    auto data = base::ReadFileBytes(path);
    if (!data) {
      last = base::Wrapf(data.error(), "read {}", path);
      // What stands at the path is no file to read; a moment later it is
      // the same.
      if (data.error().Is(base::ErrNotRegularFile()) || data.error().Is(base::ErrFileTooLarge())) {
        return std::unexpected(base::Wrapf(*last, "load saved variables after {} attempt(s)", attempt + 1));
      }
      continue;
    }
    // The file is read afresh on each attempt and parse errors are retried too, since a file
    // caught in the middle of a save may be complete the next time.
    auto sv = ParseSavedVariables(data->view(), kSVExtractOptions);
    if (sv) {
      // The callback gets the very bytes that sv was parsed from. They belong to this attempt's
      // buffer, so the callback must copy what it wants to keep.
      if (onParsed) onParsed(data->view());
      return sv;
    }
    last = base::Wrapf(sv.error(), "parse {}", path);
  }
  // At least one attempt was made and each failed one sets last, so it holds a value here.
  return std::unexpected(base::Wrapf(*last, "load saved variables after {} attempt(s)", attempts));
}

base::Result<SavedVariables> LoadSavedVariables(const std::string& path, LoadOptions options,
                                                const std::function<void(std::string_view bytes)>& onParsed) {
  return loadSavedVariablesWith(
      path, options, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }, onParsed);
}

// Names come in order of first sight: the player, the inventory snapshot's character, then the
// events. The comparison is exact, so names that differ in case or spaces are listed separately.
// Empty names are left out.
std::vector<std::string> CharacterNames(const SavedVariables& sv) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(sv.PlayerName);
  if (sv.InventorySnapshot) add(sv.InventorySnapshot->CharName);
  for (const SVEvent& e : sv.AGHEvents) add(e.CharName);
  return names;
}

// Looks the value up in RawRoot on each call. A missing market_data, one that is no table, and a
// missing or non-integer updated_at all give nullopt, so callers cannot tell these cases apart.
std::optional<int64_t> MarketDataUpdatedAt(const SavedVariables& sv) {
  const std::optional<lua::LuaValue> data = lua::Get(sv.RawRoot, "market_data");
  if (!data) return std::nullopt;
  const std::optional<lua::LuaTablePtr> table = data->AsTable();
  if (!table) return std::nullopt;
  const std::optional<lua::LuaValue> at = lua::Get(*table, "updated_at");
  return at ? at->AsInt64() : std::nullopt;
}

}  // namespace watcherclient
