// Market statistics in the addon's SavedVariables file: which auction house
// an account plays on (its house context), the service's house IDs, a
// fingerprint of a market answer, and the rewrite of market_data and
// market_houses. The patterns and tables are built once and only read
// afterwards, so every function here may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fingerprint.h"
#include "internal/watcher/market.h"
#include "internal/watcherclient/sv.h"
#include "internal/watcherclient/svrewrite.h"

namespace watcherclient {

// The account's house key (realm, "_", faction) and ruleset.
struct HouseContext {
  std::string houseKey;
  std::string ruleset;
};

// The house context from the latest resolved event, else from the resolved
// realm and the faction of an event; nullopt when there is none.
std::optional<HouseContext> ContextHouse(const SavedVariables& sv);

// "RPPvP", "RPPvE", "PvP", "PvE", "RP" or "unknown", from a realm name.
std::string deriveRuleset(std::string_view realm);

// The realm name with every run of white space removed.
std::string sanitizeRealm(std::string_view realm);

// The service's numeric house ID for a house key and ruleset.
std::optional<uint32_t> HouseForContext(std::string_view houseKey, std::string_view ruleset);

// The ruleset whose houses include the house with this service ID, or
// nullopt for an ID the table does not know.
std::optional<std::string_view> RulesetOfHouse(uint32_t houseID);

// Whether WriteMarketDataToSV, for an account of one of the rulesets, uses
// the house with this ID: the houses of those rulesets.
bool HouseServesRulesets(uint32_t houseID, const std::set<std::string, std::less<>>& rulesets);

// The text fingerprint of a market answer: houses and items sorted by ID, with
// every figure but the generation time.
std::string MarketSignature(const watcher::MarketResponse& response);

struct MarketWriteResult {
  std::string HouseID;  // the house key written
  int64_t ItemCount = 0;
  int64_t HouseCount = 0;
};

// The most items of one house that a write-back stores: several times the
// items a busy auction house trades. A larger house in an answer is refused
// (ErrTooManyMarketItems) before the file is read; what the write makes of
// the file is bounded as well (ErrSVWriteTooLarge).
inline constexpr size_t kMaxMarketItemsPerHouse = 50000;

// The fixed refusals of WriteMarketDataToSV, recognisable with Error::Is.
const base::Error& ErrNoHouseContext();   // "no resolvable realm/house context in SavedVariables"
const base::Error& ErrNoMatchingHouse();  // "no response house matches the account's house context"
const base::Error& ErrNoUsableItems();    // "matched house has no usable items"
// "house <id> has <n> items, more than 50000: too many market items for the file"
const base::Error& ErrTooManyMarketItems();

// The rewrite that stores market_data (the account's house) and
// market_houses (every house of its ruleset) under AmbervaleDB. Its check
// refuses a house the answer does not serve, and any house it would write
// with more than kMaxMarketItemsPerHouse items (the errors above). It refers to
// response, houseKey and ruleset.
SVChange<MarketWriteResult> MarketDataChange(const watcher::MarketResponse& response, std::string_view houseKey,
                                             std::string_view ruleset);

// MarketDataChange applied to contents (the file's bytes, read just before)
// with RewriteSavedVariablesContents. On error the file is unchanged. readAs
// as there.
[[nodiscard]] base::Result<MarketWriteResult> WriteMarketDataToSV(
    const std::string& path, std::string_view contents, const watcher::MarketResponse& response,
    std::string_view houseKey, std::string_view ruleset,
    const std::optional<base::FileFingerprint>& readAs = std::nullopt);

}  // namespace watcherclient
