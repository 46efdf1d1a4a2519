// ambervale-svgen [flags] FILE: writes a generated AmberVale.lua. Without
// flags it is the benchmarks' 15 MB file; the flags change its shape (see
// SVShape), for example for small sample files:
//
//   ambervale-svgen --events 40 --market-items 0 --resolved-names 12 --name-gaps 0
//       --unnamed-items 6 --realm Silverdawn --faction Alliance --ruleset RP --player Maelis FILE

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/sv_generator.h"
#include "internal/base/flags.h"

namespace {

// A non-negative decimal number of the given type; false when the text is
// not one.
template <class Int>
bool ParseCount(const std::string& text, Int& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end) return false;
  if constexpr (std::is_signed_v<Int>) return out >= 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SVShape shape;
  // Counts as texts with the shape's defaults, so that the listing shows them.
  std::string events = std::to_string(shape.events), marketItems = std::to_string(shape.marketItems),
              marketHouses = std::to_string(shape.marketHouses), resolvedNames = std::to_string(shape.resolvedNames),
              nameGaps = std::to_string(shape.nameGaps), unnamedItems = std::to_string(shape.unnamedItems),
              seed = std::to_string(shape.seed);
  base::FlagSet fs("ambervale-svgen", std::cerr);
  fs.String(&events, "events", "number of agh_events");
  fs.String(&marketItems, "market-items", "items per auction house (0: no market_data and market_houses)");
  fs.String(&marketHouses, "market-houses", "entries of market_houses");
  fs.String(&resolvedNames, "resolved-names", "entries of resolved_item_names");
  fs.String(&nameGaps, "name-gaps", "entries of item_name_gaps");
  fs.String(&unnamedItems, "unnamed-items", "items whose events carry no item_name");
  fs.String(&shape.realm, "realm", "realm name");
  fs.String(&shape.faction, "faction", "faction of the events' auction house");
  fs.String(&shape.ruleset, "ruleset", "ruleset of the events' auction house");
  fs.String(&shape.player, "player", "player name");
  fs.String(&seed, "seed", "random seed");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  const bool ok = ParseCount(events, shape.events) && ParseCount(marketItems, shape.marketItems) &&
                  ParseCount(marketHouses, shape.marketHouses) && ParseCount(resolvedNames, shape.resolvedNames) &&
                  ParseCount(nameGaps, shape.nameGaps) && ParseCount(unnamedItems, shape.unnamedItems) &&
                  ParseCount(seed, shape.seed);
  if (!ok || fs.Args().size() != 1) {
    std::fputs("usage: ambervale-svgen [flags] FILE (counts are non-negative integers)\n", stderr);
    fs.PrintUsage();
    return 2;
  }
  const std::string path = fs.Args().front();
  const std::string text = bench::GenerateSavedVariables(shape);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
