#include "internal/watcherclient/marketwrite.h"

#include <algorithm>
#include <map>

#include <pcre2.h>

#include "internal/base/quote.h"
#include "internal/lua/luavalue.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/namegaps.h"

namespace watcherclient {
namespace {

struct RulesetFaction {
  std::string_view ruleset;
  std::string_view faction;
};

// Ruleset -> faction -> house ID, and back.
constexpr struct {
  std::string_view ruleset;
  uint32_t alliance, horde, neutral;
} kHouseIDs[] = {
    {"PvE", 111, 114, 117},
    {"PvP", 110, 113, 116},
    {"RP", 119, 120, 121},
    {"RPPvP", 123, 124, 125},
};

std::optional<RulesetFaction> rulesetFactionByHouseID(uint32_t id) {
  for (const auto& row : kHouseIDs) {
    if (id == row.alliance) return RulesetFaction{row.ruleset, "Alliance"};
    if (id == row.horde) return RulesetFaction{row.ruleset, "Horde"};
    if (id == row.neutral) return RulesetFaction{row.ruleset, "Neutral"};
  }
  return std::nullopt;
}

// A compiled pattern, shared read-only by all threads; each match uses its
// own match data.
class Pattern {
 public:
  Pattern(std::string_view pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (code_ == nullptr) std::abort();  // the patterns are fixed; a failure is a programming error
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool Matches(std::string_view subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

  // subject with every match removed; the pattern must not match the empty
  // string.
  std::string RemoveAll(std::string_view subject) const {
    std::string out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    size_t start = 0;
    while (pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, nullptr) >=
           0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(subject.substr(start, ov[0] - start));
      start = ov[1];
    }
    out.append(subject.substr(start));
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// White space in these patterns is the ASCII set: space, tab, line feed,
// carriage return, form feed.
const Pattern& RPPvPPattern() {
  static const Pattern p("rp[\\t\\n\\f\\r -]*pvp", 0);
  return p;
}
const Pattern& RPPvEPattern() {
  static const Pattern p("rp[\\t\\n\\f\\r -]*pve", 0);
  return p;
}
const Pattern& RPWordPattern() {
  static const Pattern p("[^\\p{L}]rp[^\\p{L}]", PCRE2_UTF | PCRE2_UCP);
  return p;
}
const Pattern& SpacePattern() {
  static const Pattern p("[\\t\\n\\f\\r ]+", 0);
  return p;
}

// Valid UTF-8, with each byte that starts no valid sequence as U+FFFD.
std::string ValidUTF8(std::string_view s) {
  if (base::IsValidUTF8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeUTF8(s);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      base::AppendUTF8(out, 0xFFFD);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool isUsableHouseKey(std::string_view key) { return !key.empty() && key != "unresolved" && !key.starts_with('_'); }

// The field names of an item table, made once and shared by all of them.
struct ItemKeys {
  lua::LuaString p10{"p10"}, median{"median"}, p90{"p90"}, qty{"qty"}, sold{"sold"}, updatedAt{"updated_at"};
};

lua::LuaTablePtr ItemTable(lua::LuaTableMaker& maker, const ItemKeys& keys, const watcher::MarketItem& item,
                           bool withSold) {
  lua::LuaTablePtr t = maker.Make(withSold ? 6 : 5, 0);
  auto put = [&](const lua::LuaString& key, int64_t v) { t->Entries.insert_or_assign(key, lua::LuaValue::OfInt(v)); };
  put(keys.p10, static_cast<int64_t>(item.P10));
  put(keys.median, static_cast<int64_t>(item.Median));
  put(keys.p90, static_cast<int64_t>(item.P90));
  put(keys.qty, static_cast<int64_t>(item.Qty));
  if (withSold) put(keys.sold, item.Sold);
  put(keys.updatedAt, item.UpdatedAt);
  return t;
}

// Items keyed by item ID; a repeated ID keeps its last occurrence.
lua::LuaTablePtr ItemsTable(lua::LuaTableMaker& maker, const std::vector<watcher::MarketItem>& items, bool withSold) {
  static const ItemKeys* keys = new ItemKeys;
  lua::LuaTablePtr t = maker.Make(0, static_cast<uint32_t>(std::min<size_t>(items.size(), UINT32_MAX >> 2)));
  for (const auto& item : items) {
    t->IntEntries.insert_or_assign(item.ItemID, lua::LuaValue::OfTable(ItemTable(maker, *keys, item, withSold)));
  }
  return t;
}

// The response's houses by ascending house ID; equal IDs in answer order.
std::vector<const watcher::MarketHouse*> SortedHouses(const watcher::MarketResponse& response) {
  std::vector<const watcher::MarketHouse*> houses;
  houses.reserve(response.Houses.size());
  for (const auto& house : response.Houses) houses.push_back(&house);
  std::stable_sort(houses.begin(), houses.end(), [](const auto* a, const auto* b) { return a->HouseID < b->HouseID; });
  return houses;
}

}  // namespace

const base::Error& ErrNoHouseContext() {
  static const base::Error kErr = base::Error::Sentinel("no resolvable realm/house context in SavedVariables");
  return kErr;
}
const base::Error& ErrNoMatchingHouse() {
  static const base::Error kErr = base::Error::Sentinel("no response house matches the account's house context");
  return kErr;
}
const base::Error& ErrNoUsableItems() {
  static const base::Error kErr = base::Error::Sentinel("matched house has no usable items");
  return kErr;
}
const base::Error& ErrTooManyMarketItems() {
  static const base::Error kErr = base::Error::Sentinel("too many market items for the file");
  return kErr;
}

std::string deriveRuleset(std::string_view realm) {
  const std::string name = ValidUTF8(base::ToLowerASCII(realm));
  if (RPPvPPattern().Matches(name)) return "RPPvP";
  if (RPPvEPattern().Matches(name)) return "RPPvE";
  if (name.find("pvp") != std::string::npos) return "PvP";
  if (name.find("pve") != std::string::npos) return "PvE";
  if (RPWordPattern().Matches(" " + name + " ")) return "RP";
  return "unknown";
}

std::string sanitizeRealm(std::string_view realm) { return SpacePattern().RemoveAll(realm); }

std::optional<uint32_t> HouseForContext(std::string_view houseKey, std::string_view ruleset) {
  if (!isUsableHouseKey(houseKey)) return std::nullopt;
  size_t underscore = houseKey.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view faction = houseKey.substr(underscore + 1);
  for (const auto& row : kHouseIDs) {
    if (row.ruleset != ruleset) continue;
    if (faction == "Alliance") return row.alliance;
    if (faction == "Horde") return row.horde;
    if (faction == "Neutral") return row.neutral;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HouseContext> ContextHouse(const SavedVariables& sv) {
  const SVEvent* latest = nullptr;
  for (const auto& e : sv.AGHEvents) {
    if (isUnresolvedEvent(e)) continue;
    if (latest == nullptr || e.Timestamp > latest->Timestamp) latest = &e;
  }
  if (latest != nullptr) return HouseContext{latest->HouseID, latest->Ruleset};

  if (!sv.ResolvedRealm || base::TrimSpace(sv.ResolvedRealm->Name).empty()) return std::nullopt;
  std::string_view faction;
  for (const auto& e : sv.AGHEvents) {
    size_t underscore = e.HouseID.rfind('_');
    if (underscore == std::string::npos) continue;
    std::string_view f = std::string_view(e.HouseID).substr(underscore + 1);
    if (f == "Alliance" || f == "Horde" || f == "Neutral") {
      faction = f;
      break;
    }
  }
  if (faction.empty()) return std::nullopt;
  std::string ruleset = deriveRuleset(sv.ResolvedRealm->Name);
  if (ruleset == "unknown" || ruleset == "RPPvE") return std::nullopt;
  return HouseContext{sanitizeRealm(sv.ResolvedRealm->Name) + "_" + std::string(faction), ruleset};
}

std::optional<std::string_view> RulesetOfHouse(uint32_t houseID) {
  std::optional<RulesetFaction> rf = rulesetFactionByHouseID(houseID);
  if (!rf) return std::nullopt;
  return rf->ruleset;
}

bool HouseServesRulesets(uint32_t houseID, const std::set<std::string, std::less<>>& rulesets) {
  std::optional<std::string_view> ruleset = RulesetOfHouse(houseID);
  return ruleset && rulesets.contains(*ruleset);
}

std::string MarketSignature(const watcher::MarketResponse& response) {
  std::string out;
  for (const auto* house : SortedHouses(response)) {
    out += std::to_string(house->HouseID);
    out += '|';
    std::vector<watcher::MarketItem> items = house->Items;
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.ItemID < b.ItemID; });
    for (const auto& i : items) {
      out += fmt::format("{}:{}:{}:{}:{}:{}:{};", i.ItemID, i.P10, i.Median, i.P90, i.Qty, i.Sold, i.UpdatedAt);
    }
    out += '\n';
  }
  return out;
}

namespace {

// The answer's house for the account's house, checked to have items.
[[nodiscard]] base::Result<const watcher::MarketHouse*> matchedHouse(const watcher::MarketResponse& response,
                                                                     std::string_view houseKey,
                                                                     std::string_view ruleset) {
  std::optional<uint32_t> houseID = HouseForContext(houseKey, ruleset);
  if (!houseID) return std::unexpected(ErrNoHouseContext());
  auto matched = std::find_if(response.Houses.begin(), response.Houses.end(),
                              [&](const auto& h) { return h.HouseID == *houseID; });
  if (matched == response.Houses.end()) return std::unexpected(ErrNoMatchingHouse());
  if (matched->Items.empty()) return std::unexpected(ErrNoUsableItems());
  return &*matched;
}

}  // namespace

SVChange<MarketWriteResult> MarketDataChange(const watcher::MarketResponse& response, std::string_view houseKey,
                                             std::string_view ruleset) {
  return {
      .check = [&response, houseKey, ruleset]() -> base::Status {
        ASSIGN_OR_RETURN(const watcher::MarketHouse* matched, matchedHouse(response, houseKey, ruleset));
        for (const watcher::MarketHouse& house : response.Houses) {
          std::optional<RulesetFaction> rf = rulesetFactionByHouseID(house.HouseID);
          const bool written = &house == matched || (rf && rf->ruleset == ruleset);
          if (written && house.Items.size() > kMaxMarketItemsPerHouse) {
            return std::unexpected(base::Wrapf(ErrTooManyMarketItems(), "house {} has {} items, more than {}",
                                               house.HouseID, house.Items.size(), kMaxMarketItemsPerHouse));
          }
        }
        return base::Ok();
      },
      .apply =
          [&response, houseKey, ruleset](SavedVariables& sv) {
            // The check has found it.
            const watcher::MarketHouse& matched = **matchedHouse(response, houseKey, ruleset);
            const std::string_view realm = houseKey.substr(0, houseKey.rfind('_'));

            size_t itemCount = 0;
            for (const auto& house : response.Houses) itemCount += house.Items.size();
            // About what an item's table takes.
            lua::LuaTableMaker maker(itemCount * 256);
            lua::LuaTablePtr marketData = lua::newLuaTable();
            marketData->Entries.insert_or_assign(lua::LuaString("house_id"),
                                                 lua::LuaValue::OfString(lua::LuaString(houseKey)));
            marketData->Entries.insert_or_assign(lua::LuaString("updated_at"),
                                                 lua::LuaValue::OfInt(response.GeneratedAt));
            marketData->Entries.insert_or_assign(lua::LuaString("items"),
                                                 lua::LuaValue::OfTable(ItemsTable(maker, matched.Items, false)));
            sv.RawRoot->Entries.insert_or_assign(lua::LuaString("market_data"),
                                                 lua::LuaValue::OfTable(std::move(marketData)));

            lua::LuaTablePtr houses = lua::newLuaTable();
            for (const auto* house : SortedHouses(response)) {
              std::optional<RulesetFaction> rf = rulesetFactionByHouseID(house->HouseID);
              if (!rf || rf->ruleset != ruleset) continue;
              lua::LuaTablePtr entry = lua::newLuaTable();
              entry->Entries.insert_or_assign(
                  lua::LuaString("house_id"),
                  lua::LuaValue::OfString(lua::LuaString(std::string(realm) + "_" + std::string(rf->faction))));
              entry->Entries.insert_or_assign(lua::LuaString("items"),
                                              lua::LuaValue::OfTable(ItemsTable(maker, house->Items, true)));
              houses->Array.push_back(lua::LuaValue::OfTable(std::move(entry)));
            }
            const int64_t houseCount = static_cast<int64_t>(houses->Array.size());
            sv.RawRoot->Entries.insert_or_assign(lua::LuaString("market_houses"),
                                                 lua::LuaValue::OfTable(std::move(houses)));
            return MarketWriteResult{std::string(houseKey), static_cast<int64_t>(matched.Items.size()), houseCount};
          },
  };
}

base::Result<MarketWriteResult> WriteMarketDataToSV(const std::string& path, std::string_view contents,
                                                    const watcher::MarketResponse& response, std::string_view houseKey,
                                                    std::string_view ruleset,
                                                    const std::optional<base::FileFingerprint>& readAs) {
  return RewriteSavedVariablesContents(path, contents, MarketDataChange(response, houseKey, ruleset), readAs);
}

}  // namespace watcherclient
