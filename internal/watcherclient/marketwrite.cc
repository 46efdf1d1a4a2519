/*
 * Puts a market response into a SavedVariables file under two keys: market_data for the account's
 * own house and market_houses for the houses of its ruleset. ContextHouse derives a house key and
 * ruleset from the parsed file, HouseForContext maps them to a house ID, and MarketDataChange
 * packs the check, the result and the two writers for the rewrite. The check has to succeed before
 * the rest runs, since apply and the market_data writer dereference the same lookup untested. The
 * closures hold a reference to the response and views of the two strings, which must outlive the
 * change.
 */
#include "internal/watcherclient/marketwrite.h"

#include <algorithm>
#include <map>

#include <pcre2.h>

#include "internal/base/quote.h"
#include "internal/lua/luawriter.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/namegaps.h"

namespace watcherclient {
namespace {

// Both views refer to string literals, so a copy stays valid for the life of the program.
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
    // The IDs in the table are distinct, so the order of the tests is free: 113 gives PvP and
    // Horde, and 112, which is in no row, gives nullopt.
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
  // The destructor frees code_, so a copy would free it a second time.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool Matches(std::string_view subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Negative results cover both no match and a matching error, such as invalid UTF-8 under
    // PCRE2_UTF; both come out as false.
    return rc >= 0;
  }

  // subject with every match removed; the pattern must not match the empty
  // string.
  std::string RemoveAll(std::string_view subject) const {
    std::string out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    size_t start = 0;
    // start is the first byte not yet copied. Removing spaces from "A  B C", the first match spans
    // 1 to 3, so A is copied and start becomes 3; the next spans 4 to 5 and copies B; the append
    // after the loop adds C. An empty match would leave start in place and never end the loop.
    while (pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, nullptr) >=
           0) {
      // The offsets count from the beginning of subject, not from start. The array belongs to md,
      // which therefore is freed only after the loop.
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
  // Compiled at the first call and kept; the language makes that initialisation happen once even
  // with several threads. The pattern knows lower case only, so the name has to be lowered before.
  static const Pattern p("rp[\\t\\n\\f\\r -]*pvp", 0);
  return p;
}
const Pattern& RPPvEPattern() {
  static const Pattern p("rp[\\t\\n\\f\\r -]*pve", 0);
  return p;
}
const Pattern& RPWordPattern() {
  // Needs a character that is no letter on both sides, which is why the caller puts a space around
  // the name. " rp-east " matches; " harp " does not.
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
    // The prefix is dropped after an invalid sequence too; otherwise the same bytes would be
    // decoded again without end.
    s.remove_prefix(d.size);
  }
  return out;
}

bool isUsableHouseKey(std::string_view key) { return !key.empty() && key != "unresolved" && !key.starts_with('_'); }

// The items in item ID order, a repeated ID with its last occurrence only.
// An answer whose items come in ascending order is taken as it is.
std::vector<const watcher::MarketItem*> ItemsByID(const std::vector<watcher::MarketItem>& items) {
  std::vector<const watcher::MarketItem*> sorted;
  sorted.reserve(items.size());
  // Looks for a neighbour that does not rise. Equal IDs count as such, so a list with repeats next
  // to each other takes the sorting path, while an empty list passes as ascending.
  const bool ascending = std::adjacent_find(items.begin(), items.end(), [](const auto& a, const auto& b) {
                           return a.ItemID >= b.ItemID;
                         }) == items.end();
  if (ascending) {
    for (const auto& item : items) sorted.push_back(&item);
    return sorted;
  }
  // ID and position in one number: equal IDs stay in answer order.
  std::vector<uint64_t> order;
  order.reserve(items.size());
  // The ID fills the upper 32 bits and the position the lower ones, so a position has to stay
  // below 2^32.
  for (size_t i = 0; i < items.size(); ++i) order.push_back(uint64_t{items[i].ItemID} << 32 | i);
  std::sort(order.begin(), order.end());
  for (size_t i = 0; i < order.size(); ++i) {
    // Equal IDs are now neighbours with the latest position last, so skipping those followed by
    // the same ID keeps the last. IDs 7, 3, 7 sort as 3 at 1, 7 at 0, 7 at 2, and give items 1 and
    // 2.
    if (i + 1 < order.size() && order[i] >> 32 == order[i + 1] >> 32) continue;
    sorted.push_back(&items[order[i] & 0xffffffffu]);
  }
  return sorted;
}

// The items table, keyed by item ID: each item a table of its figures, in
// the writer's key order, with sold only for market_houses.
void WriteItems(lua::LuaStreamWriter& w, const std::vector<watcher::MarketItem>& items, bool withSold) {
  w.BeginTable();
  for (const watcher::MarketItem* item : ItemsByID(items)) {
    w.Key(int64_t{item->ItemID});
    w.BeginTable();
    // The names run in byte order, with sold between qty and updated_at; a new field belongs at
    // its place in that order.
    w.Field("median", static_cast<int64_t>(item->Median));
    w.Field("p10", static_cast<int64_t>(item->P10));
    w.Field("p90", static_cast<int64_t>(item->P90));
    w.Field("qty", static_cast<int64_t>(item->Qty));
    if (withSold) w.Field("sold", item->Sold);
    w.Field("updated_at", item->UpdatedAt);
    w.EndTable();
  }
  w.EndTable();
}

// The response's houses by ascending house ID; equal IDs in answer order.
std::vector<const watcher::MarketHouse*> SortedHouses(const watcher::MarketResponse& response) {
  std::vector<const watcher::MarketHouse*> houses;
  houses.reserve(response.Houses.size());
  for (const auto& house : response.Houses) houses.push_back(&house);
  // The pointers refer into the response, which must outlive them. The sort has to be stable for
  // equal IDs to keep their order.
  std::stable_sort(houses.begin(), houses.end(), [](const auto* a, const auto* b) { return a->HouseID < b->HouseID; });
  return houses;
}

}  // namespace

// The error is built at the first call, and later calls return the same object; the three
// functions below work alike.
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
  // Lowered for the patterns, and made valid UTF-8 because RPWordPattern would otherwise fail on a
  // bad byte and report no match.
  const std::string name = ValidUTF8(base::ToLowerASCII(realm));
  // The combined forms must come before the plain ones: "rp-pvp" also contains "pvp" and would end
  // as PvP.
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
  // The last underscore separates the faction, so a realm may contain underscores itself.
  // "Eastwind_Horde" with PvP gives 113.
  size_t underscore = houseKey.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view faction = houseKey.substr(underscore + 1);
  for (const auto& row : kHouseIDs) {
    if (row.ruleset != ruleset) continue;
    if (faction == "Alliance") return row.alliance;
    if (faction == "Horde") return row.horde;
    if (faction == "Neutral") return row.neutral;
    // A ruleset has one row, so an unknown faction ends the search here.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HouseContext> ContextHouse(const SavedVariables& sv) {
  const SVEvent* latest = nullptr;
  for (const auto& e : sv.AGHEvents) {
    if (isUnresolvedEvent(e)) continue;
    // The strict comparison keeps the first of several events with the same timestamp.
    if (latest == nullptr || e.Timestamp > latest->Timestamp) latest = &e;
  }
  if (latest != nullptr) return HouseContext{latest->HouseID, latest->Ruleset};

  // Without a resolved event, the house is put together from the realm's name and a faction taken
  // from an event's house.
  if (!sv.ResolvedRealm || base::TrimSpace(sv.ResolvedRealm->Name).empty()) return std::nullopt;
  std::string_view faction;
  for (const auto& e : sv.AGHEvents) {
    size_t underscore = e.HouseID.rfind('_');
    if (underscore == std::string::npos) continue;
    // The view is made before substr, since substr on the string itself would return a temporary
    // and leave f dangling. faction outlives the loop and refers to text held by sv. Unresolved
    // houses serve here too: "_Horde" still gives Horde.
    std::string_view f = std::string_view(e.HouseID).substr(underscore + 1);
    if (f == "Alliance" || f == "Horde" || f == "Neutral") {
      faction = f;
      break;
    }
  }
  if (faction.empty()) return std::nullopt;
  std::string ruleset = deriveRuleset(sv.ResolvedRealm->Name);
  // RPPvE has no row in kHouseIDs, so a context with it could never lead to a house ID.
  if (ruleset == "unknown" || ruleset == "RPPvE") return std::nullopt;
  // A realm "Silver Vale" with Horde becomes "SilverVale_Horde", the form HouseForContext takes
  // apart again.
  return HouseContext{sanitizeRealm(sv.ResolvedRealm->Name) + "_" + std::string(faction), ruleset};
}

std::optional<std::string_view> RulesetOfHouse(uint32_t houseID) {
  std::optional<RulesetFaction> rf = rulesetFactionByHouseID(houseID);
  if (!rf) return std::nullopt;
  return rf->ruleset;
}

bool HouseServesRulesets(uint32_t houseID, const std::set<std::string, std::less<>>& rulesets) {
  std::optional<std::string_view> ruleset = RulesetOfHouse(houseID);
  // An ID that is in no row serves no ruleset. The set's transparent comparison lets the view be
  // looked up without building a string.
  return ruleset && rulesets.contains(*ruleset);
}

// Text that is equal for two answers with the same figures, whatever the order of their houses or
// of distinct items. GeneratedAt is left out, so a fresh answer with unchanged figures gives the
// same signature. The result serves for comparison and is not parsed here.
std::string MarketSignature(const watcher::MarketResponse& response) {
  std::string out;
  for (const auto* house : SortedHouses(response)) {
    out += std::to_string(house->HouseID);
    out += '|';
    std::vector<watcher::MarketItem> items = house->Items;
    // Works on a copy because the response is const. Repeated IDs are all kept, in answer order,
    // unlike in ItemsByID.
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
  // The order of the tests decides the error: no house for the context, then no such house in the
  // answer, then a house without items. The returned pointer refers into the response.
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
          // Only houses that will be written are held to the limit; one of another ruleset may be
          // larger. Exactly kMaxMarketItemsPerHouse items still pass.
          const bool written = &house == matched || (rf && rf->ruleset == ruleset);
          if (written && house.Items.size() > kMaxMarketItemsPerHouse) {
            return std::unexpected(base::Wrapf(ErrTooManyMarketItems(), "house {} has {} items, more than {}",
                                               house.HouseID, house.Items.size(), kMaxMarketItemsPerHouse));
          }
        }
        return base::Ok();
      },
      .apply =
          [&response, houseKey, ruleset](SavedVariables&) {
            // The check has found it.
            const watcher::MarketHouse& matched = **matchedHouse(response, houseKey, ruleset);
            int64_t houseCount = 0;
            for (const auto& house : response.Houses) {
              std::optional<RulesetFaction> rf = rulesetFactionByHouseID(house.HouseID);
              // Counts the houses market_houses will list, by the same condition as its writer;
              // the two must change together.
              if (rf && rf->ruleset == ruleset) ++houseCount;
            }
            return MarketWriteResult{std::string(houseKey), static_cast<int64_t>(matched.Items.size()), houseCount};
          },
      // Both keys are replaced whole from the answer: written straight from
      // it, never built as tables.
      .streamed =
          {
              {.Key = "market_data",
               .Write =
                   [&response, houseKey, ruleset](lua::LuaStreamWriter& w) {
                     const watcher::MarketHouse& matched = **matchedHouse(response, houseKey, ruleset);
                     w.BeginTable();
                     w.Key("house_id");
                     w.String(houseKey);
                     w.Key("items");
                     WriteItems(w, matched.Items, false);
                     // The time of the whole answer; the items carry their own updated_at.
                     w.Field("updated_at", response.GeneratedAt);
                     w.EndTable();
                   }},
              {.Key = "market_houses",
               .Write =
                   [&response, houseKey, ruleset](lua::LuaStreamWriter& w) {
                     // The check has passed, so the key has an underscore. "Eastwind_Horde" gives
                     // Eastwind, and houses 110, 113 and 116 are written as Eastwind_Alliance,
                     // Eastwind_Horde and Eastwind_Neutral.
                     const std::string_view realm = houseKey.substr(0, houseKey.rfind('_'));
                     w.BeginTable();
                     for (const auto* house : SortedHouses(response)) {
                       std::optional<RulesetFaction> rf = rulesetFactionByHouseID(house->HouseID);
                       if (!rf || rf->ruleset != ruleset) continue;
                       // Starts a positional entry, so market_houses is a list by ascending house
                       // ID and not a table keyed by it.
                       w.Item();
                       w.BeginTable();
                       w.Key("house_id");
                       w.String(std::string(realm) + "_" + std::string(rf->faction));
                       w.Key("items");
                       WriteItems(w, house->Items, true);
                       w.EndTable();
                     }
                     w.EndTable();
                   }},
          },
  };
}

base::Result<MarketWriteResult> WriteMarketDataToSV(const std::string& path, std::string_view contents,
                                                    const watcher::MarketResponse& response, std::string_view houseKey,
                                                    std::string_view ruleset,
                                                    const std::optional<base::FileFingerprint>& readAs) {
  // The change is a temporary of this call, and the arguments it refers to live at least as long.
  return RewriteSavedVariablesContents(path, contents, MarketDataChange(response, houseKey, ruleset), readAs);
}

}  // namespace watcherclient
