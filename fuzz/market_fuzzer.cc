// Fuzz target: the market answer decoder never crashes, agrees with the
// Json-tree reader on every input (the same record or the same error
// message), reads an answer arriving in pieces as the whole text (pieces of
// a size taken from the input, every house kept, or those of even house IDs,
// as the tree's houses filtered afterwards), and a decoded answer written
// back as JSON decodes to the same record.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/watcher/market.h"

namespace {

[[nodiscard]] bool Same(const base::Result<watcher::MarketResponse>& a,
                        const base::Result<watcher::MarketResponse>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message() == b.error().message();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "market_fuzzer: %s\n", what.c_str());
  std::abort();
}

std::string Describe(const base::Result<watcher::MarketResponse>& r) {
  return r ? "a record of " + std::to_string(r->Houses.size()) + " houses" : "error " + r.error().message();
}

// The Json-tree path that the streaming decoder must match.
[[nodiscard]] base::Result<watcher::MarketResponse> DecodeWithTree(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(text));
  watcher::MarketResponse out;
  RETURN_IF_ERROR(watcher::ReadValue(doc, out));
  return out;
}

std::string Encode(const watcher::MarketResponse& r) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject().Key("generated_at").Int(r.GeneratedAt).Key("houses").BeginArray();
  for (const auto& house : r.Houses) {
    w.BeginObject().Key("house_id").Uint(house.HouseID).Key("items").BeginArray();
    for (const auto& item : house.Items) {
      w.BeginObject().Key("item_id").Uint(item.ItemID).Key("p10").Uint(item.P10);
      w.Key("median").Uint(item.Median).Key("p90").Uint(item.P90).Key("qty").Uint(item.Qty);
      w.Key("sold").Int(item.Sold).Key("updated_at").Int(item.UpdatedAt).EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto streamed = watcher::DecodeMarketResponse(input);
  auto tree = DecodeWithTree(input);
  if (!Same(streamed, tree)) Fail("decoders disagree: " + Describe(streamed) + " / " + Describe(tree));
  const size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 13;
  auto inPieces = [&](const watcher::HouseFilter& keep) {
    size_t pos = 0;
    return watcher::DecodeMarketResponse(
        [&](char* buf, size_t room) -> base::Result<size_t> {
          const size_t n = std::min({piece, room, input.size() - pos});
          std::copy_n(input.data() + pos, n, buf);
          pos += n;
          return n;
        },
        keep);
  };
  auto arriving = inPieces(watcher::HouseFilter{});
  if (!Same(arriving, streamed)) Fail("pieces disagree: " + Describe(arriving) + " / " + Describe(streamed));
  auto even = inPieces([](uint32_t id) { return id % 2 == 0; });
  auto evenWanted = streamed;
  if (evenWanted) std::erase_if(evenWanted->Houses, [](const watcher::MarketHouse& h) { return h.HouseID % 2 != 0; });
  if (!Same(even, evenWanted)) Fail("filtered pieces disagree: " + Describe(even) + " / " + Describe(evenWanted));
  if (!streamed) {
    if (streamed.error().message().empty()) Fail("empty error message");
    return 0;
  }
  auto again = watcher::DecodeMarketResponse(Encode(*streamed));
  if (!again) Fail("written answer does not decode: " + again.error().message());
  if (*again != *streamed) Fail("record changed in the round trip");
  return 0;
}
