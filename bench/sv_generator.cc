/*
 * Builds the Lua text in one string, section by section, in a fixed order. Random values come from
 * a single engine seeded by the shape, so adding, dropping or moving one draw changes what is
 * written after it. Key order is apart from that: WriteRecord shuffles with a constant seed for
 * each kind of record. The ID list is drawn first, and the later sections pick from it by
 * position, which is how events, resolved names and gaps refer to the same items.
 */
#include "bench/sv_generator.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bench {
namespace {

constexpr std::string_view kEol = "\r\n";

// Keeps a reference, so the string must outlive the writer; the caller may still append to it
// directly between lines.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent), '\t');
    out_ += text;
    out_ += kEol;
  }
  // Unlike Line, the text is a format string here, so a literal brace has to be doubled.
  template <class... Args>
  void Linef(int indent, fmt::format_string<Args...> format, Args&&... args) {
    out_.append(static_cast<size_t>(indent), '\t');
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
    out_ += kEol;
  }

 private:
  std::string& out_;
};

// A field of a record: the key and its value's Lua text.
using Field = std::pair<std::string, std::string>;

// Adds the quotes only and escapes nothing, so the text must hold no quote, backslash or line
// break.
std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// The game writes a table's keys in the order of its hash part, which looks
// arbitrary but is the same for every table built with the same keys in the
// same order. A fixed permutation per key set stands in for it.
void WriteRecord(Writer& w, int indent, std::string_view open, std::vector<Field> fields, uint64_t orderSeed,
                 std::string_view close) {
  // A fresh engine for each call keeps the order independent of earlier records and leaves the
  // caller's random sequence untouched. The shuffle permutes positions, so the order also depends
  // on the number of fields and on how the caller listed them.
  std::mt19937_64 order(orderSeed);
  std::shuffle(fields.begin(), fields.end(), order);
  w.Line(indent, open);
  // Values go out as they are: strings must arrive already quoted, numbers and booleans bare.
  for (const auto& [key, value] : fields) w.Linef(indent + 1, "[\"{}\"] = {},", key, value);
  w.Line(indent, close);
}

constexpr std::string_view kWords[] = {"Elixir",  "of",       "the",    "Mongoose",  "Runecloth", "Bolt",   "Arcanite",
                                       "Bar",     "Greater",  "Potion", "Healing",   "Dark",      "Iron",   "Ore",
                                       "Thorium", "Felcloth", "Heavy",  "Leather",   "Crystal",   "Vial",   "Flask",
                                       "Titans",  "Shadow",   "Oil",    "Swiftness", "Dust",      "Essence"};

std::string ItemName(std::mt19937_64& rng) {
  std::string name;
  // Two to four words; the same word may come up twice.
  const int words = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < words; ++i) {
    if (i > 0) name += ' ';
    name += kWords[rng() % std::size(kWords)];
  }
  return name;
}

std::vector<uint32_t> ItemIDs(std::mt19937_64& rng, int count) {
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(count));
  // Indexed by the ID itself, with IDs from 1 to 249999 and slot 0 unused. The count must not
  // exceed 249999, or the loop would never find enough distinct IDs.
  std::vector<bool> seen(250000);
  while (static_cast<int>(ids.size()) < count) {
    uint32_t id = 1 + static_cast<uint32_t>(rng() % 249999);
    if (seen[id]) continue;
    seen[id] = true;
    ids.push_back(id);
  }
  return ids;
}

// Both ends are included and lo must not exceed hi: for 1 and 3 the remainder modulo 3 is 0 to 2,
// giving 1 to 3.
int64_t Between(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

void WriteMarketItems(Writer& w, int indent, std::mt19937_64& rng, const std::vector<uint32_t>& ids, bool sold) {
  for (uint32_t id : ids) {
    const int64_t median = Between(rng, 100, 50'000'000);
    // Integer division keeps p10 < median < p90, since the median is at least 100: a median of
    // 1000 gives 800 and 1333. Braced lists evaluate left to right, which fixes the order of the
    // draws.
    std::vector<Field> fields = {
        {"p10", std::to_string(median - median / 5)},
        {"median", std::to_string(median)},
        {"p90", std::to_string(median + median / 3)},
        {"qty", std::to_string(Between(rng, 1, 20000))},
        {"updated_at", std::to_string(1717000000 + Between(rng, 0, 900000))},
    };
    if (sold) fields.push_back({"sold", std::to_string(Between(rng, 0, 3000))});
    WriteRecord(w, indent, fmt::format("[{}] = {{", id), std::move(fields), sold ? 11 : 12, "},");
  }
}

}  // namespace

std::string GenerateSavedVariables(const SVShape& shape) {
  std::mt19937_64 rng(shape.seed);
  std::string out;
  // 16 MiB, a little above the default output, so that the string need not regrow; larger shapes
  // still work.
  out.reserve(16u << 20);
  Writer w(out);
  out += kEol;
  w.Line(0, "AmbervaleDB = {");

  // Long enough for the market list and for resolved plus unnamed items, so the indexing below
  // stays in range. The minimum of 1 keeps the modulo by ids.size() valid when both are 0.
  std::vector<uint32_t> ids = ItemIDs(rng, std::max({shape.marketItems, shape.resolvedNames + shape.unnamedItems, 1}));
  const std::string house = fmt::format("{}_{}", shape.realm, shape.faction);
  const std::string_view factions[] = {"Alliance", "Horde", "Neutral"};

  // Top-level keys, in a fixed "hash" order like the game's.
  const bool market = shape.marketItems > 0;
  if (market) {
    w.Line(1, "[\"market_houses\"] = {");
    for (int h = 0; h < shape.marketHouses; ++h) {
      w.Line(2, "{");
      // The factions repeat after three houses and do not depend on shape.faction.
      w.Linef(3, "[\"house_id\"] = \"{}_{}\",", shape.realm, factions[h % 3]);
      w.Line(3, "[\"items\"] = {");
      // Each house lists the same items, in its own order and with its own prices.
      std::vector<uint32_t> houseIds(ids.begin(), ids.begin() + shape.marketItems);
      std::shuffle(houseIds.begin(), houseIds.end(), rng);
      WriteMarketItems(w, 4, rng, houseIds, true);
      w.Line(3, "},");
      w.Linef(2, "}}, -- [{}]", h + 1);
    }
    w.Line(1, "},");
  }

  w.Line(1, "[\"agh_events\"] = {");
  for (int i = 0; i < shape.events; ++i) {
    const bool mail = rng() % 4 == 0;
    const size_t item = rng() % ids.size();
    const uint32_t id = ids[item];
    // Unnamed items occupy the positions from resolvedNames up to resolvedNames + unnamedItems.
    // With 12 resolved, 6 unnamed and no market items there are 18 IDs, and positions 12 to 17 get
    // no item_name.
    const bool named = item < static_cast<size_t>(shape.resolvedNames) ||
                       item >= static_cast<size_t>(shape.resolvedNames + shape.unnamedItems);
    std::vector<Field> fields = {
        {"typ", Quoted(mail ? "mail_sale" : "auction_sold")},
        {"timestamp", std::to_string(1716000000 + i * 97)},
        {"item_id", std::to_string(id)},
    };
    if (named) fields.push_back({"item_name", Quoted(ItemName(rng))});
    const std::vector<Field> more = {
        {"quantity", std::to_string(Between(rng, 1, 200))},
        {"unit_price", std::to_string(Between(rng, 1, 9'000'000))},
        {"duration", std::to_string(Between(rng, 1, 3))},
        {"fee", std::to_string(Between(rng, 0, 50000))},
        {"deposit", std::to_string(Between(rng, 0, 90000))},
        {"house_id", Quoted(house)},
        {"ruleset", Quoted(shape.ruleset)},
        {"char_name", Quoted(i % 3 == 0 ? "Brakthar" : shape.player)},
        {"event_hash", Quoted(fmt::format("{:016x}", rng()))},
        {"auction_id", std::to_string(Between(rng, 100'000'000, 2'000'000'000))},
    };
    fields.insert(fields.end(), more.begin(), more.end());
    // These optional fields change the field count, so such records have a different key order
    // from the others of their kind.
    if (mail) fields.push_back({"mail_key", Quoted(fmt::format("{}-{}", id, i))});
    if (i % 50 == 0) fields.push_back({"is_test", "false"});
    WriteRecord(w, 2, "{", std::move(fields), mail ? 21 : 22, fmt::format("}}, -- [{}]", i + 1));
  }
  w.Line(1, "},");

  w.Line(1, "[\"resolved_item_names\"] = {");
  for (int i = 0; i < shape.resolvedNames; ++i) {
    w.Linef(2, "[{}] = \"{}\",", ids[static_cast<size_t>(i)], ItemName(rng));
  }
  w.Line(1, "},");

  w.Linef(1, "[\"player_name\"] = \"{}\",", shape.player);
  WriteRecord(w, 1, "[\"last_scan_marker\"] = {",
              {{"timestamp", "1716485000"}, {"content_hash", Quoted(fmt::format("{:016x}", rng()))}}, 31, "},");

  if (market) {
    w.Line(1, "[\"market_data\"] = {");
    w.Linef(2, "[\"house_id\"] = \"{}\",", house);
    w.Line(2, "[\"updated_at\"] = 1717000000,");
    w.Line(2, "[\"items\"] = {");
    std::vector<uint32_t> ownIds(ids.begin(), ids.begin() + shape.marketItems);
    std::shuffle(ownIds.begin(), ownIds.end(), rng);
    WriteMarketItems(w, 3, rng, ownIds, false);
    w.Line(2, "},");
    w.Line(1, "},");
  }

  w.Line(1, "[\"item_name_gaps\"] = {");
  for (int i = 0; i < shape.nameGaps; ++i) {
    // Starts right after the resolved items and wraps at the end of the list: with 18 IDs and 12
    // resolved, the seventh gap is position 0 again.
    w.Linef(2, "{}, -- [{}]", ids[static_cast<size_t>(shape.resolvedNames + i) % ids.size()], i + 1);
  }
  w.Line(1, "},");

  WriteRecord(w, 1, "[\"resolved_realm\"] = {",
              {{"name", Quoted(shape.realm)}, {"source", Quoted("GetRealmName")}, {"updated_at", "1716480000"}}, 41,
              "},");

  w.Line(1, "[\"inventory_snapshot\"] = {");
  w.Line(2, "[\"taken_at\"] = 1716484000,");
  w.Linef(2, "[\"char_name\"] = \"{}\",", shape.player);
  for (std::string_view part : {"bags", "bank"}) {
    w.Linef(2, "[\"{}\"] = {{", part);
    // Always 120 entries per container, whatever the shape; an item may occur more than once.
    for (int i = 0; i < 120; ++i) {
      WriteRecord(
          w, 3, "{",
          {{"item_id", std::to_string(ids[rng() % ids.size()])}, {"quantity", std::to_string(Between(rng, 1, 200))}},
          51, fmt::format("}}, -- [{}]", i + 1));
    }
    w.Line(2, "},");
  }
  w.Line(1, "},");

  w.Line(1, "[\"format_version\"] = 1,");
  w.Line(0, "}");
  return out;
}

}  // namespace bench
