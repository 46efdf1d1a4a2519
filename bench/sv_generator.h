// A generator of large, realistic AmberVale.lua files for benchmarks: the
// addon's data laid out the way the game client writes SavedVariables (tab
// indentation, bracketed keys in hash order, "-- [n]" after list items,
// CRLF line ends). Deterministic for a given shape. Thread-compatible.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct SVShape {
  int events = 5000;         // agh_events
  int marketItems = 20000;   // items per auction house; 0 leaves out market_data and market_houses
  int marketHouses = 3;      // entries of market_houses (market_data is one more)
  int resolvedNames = 2000;  // resolved_item_names
  int nameGaps = 500;        // item_name_gaps
  // Items whose events carry no item_name (the game had not resolved them
  // yet); they are the items right after the resolved ones, the same that
  // item_name_gaps lists.
  int unnamedItems = 0;
  std::string realm = "Eastwind";  // resolved_realm and the events' house key
  std::string faction = "Horde";   // the events' house key: realm, "_", faction
  std::string ruleset = "PvP";
  std::string player = "Ysolde";  // player_name; most events' and the snapshot's character
  uint64_t seed = 20240601;
};

// The whole file text (about 15 MB with the default shape).
std::string GenerateSavedVariables(const SVShape& shape = {});

}  // namespace bench
