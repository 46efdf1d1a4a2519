// Market statistics as the service sends them: one entry per auction house,
// with price figures per item. The watcher does not interpret the numbers; it
// copies them into the SavedVariables files. Plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace watcher {

struct MarketItem {
  uint32_t ItemID = 0;
  uint64_t P10 = 0;
  uint64_t Median = 0;
  uint64_t P90 = 0;
  uint64_t Qty = 0;
  int64_t Sold = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const MarketItem&) const = default;
};

struct MarketHouse {
  uint32_t HouseID = 0;
  std::vector<MarketItem> Items;  // empty when the answer had none
  bool operator==(const MarketHouse&) const = default;
};

struct MarketResponse {
  int64_t GeneratedAt = 0;
  std::vector<MarketHouse> Houses;
  bool operator==(const MarketResponse&) const = default;
};

// Decoding from the answer's JSON ("generated_at", "houses", "house_id",
// "items", "item_id", "p10", "median", "p90", "qty", "sold", "updated_at").
// A number that does not fit its field (negative for an unsigned field,
// fractional, too large) fails the whole answer.
[[nodiscard]] base::Status ReadValue(const base::Json& value, MarketItem& out);
[[nodiscard]] base::Status ReadValue(const base::Json& value, MarketHouse& out);
[[nodiscard]] base::Status ReadValue(const base::Json& value, MarketResponse& out);

// Decodes a whole answer straight from its text into the records, with the
// same rules, results and error messages as base::ParseJson followed by
// ReadValue, but without a Json tree and in one pass over the text: besides
// the records themselves, a large answer (one house of hundreds of thousands
// of items, or many houses) needs about a third of their size while a
// house's items are read.
[[nodiscard]] base::Result<MarketResponse> DecodeMarketResponse(std::string_view text);

// Which houses of an answer are kept, by house ID; an empty filter keeps
// every house.
using HouseFilter = std::function<bool(uint32_t houseID)>;

// The same for an answer read piece by piece from source as it arrives,
// keeping only the houses that keep accepts. Every house is still checked,
// so an answer fails or succeeds as it does above, and the houses kept are
// those of the whole answer, in answer order.
[[nodiscard]] base::Result<MarketResponse> DecodeMarketResponse(const base::JsonSource& source,
                                                                const HouseFilter& keep);

}  // namespace watcher
