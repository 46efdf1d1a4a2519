// AmberVale.lua files for tests: the one builder of the account files that
// the runner's, the status command's and the programs' tests put into an
// account folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace testing_util {

// One event of the file: an auction of one item sold by "Thrall". A `house`
// the service does not know ("unresolved") makes one that is never uploaded.
struct AccountEvent {
  uint32_t item = 0;
  std::string hash;
  std::string house = "Eastwind_Horde";
  std::string ruleset = "PvP";
  int64_t price = 100;
};

// An AmberVale.lua file of format 1.
struct AccountFile {
  int64_t markerTime = 1765689600;
  std::string marker = "00000000000000a1";
  std::vector<AccountEvent> events;  // timestamps from 1765689000 on, one second apart
  std::vector<uint32_t> gaps;
  std::map<uint32_t, std::string> names;
  std::string extra;  // further members, Lua text
};

// The file's text, in the addon's layout.
inline std::string AccountLua(const AccountFile& sv) {
  std::string out = "AmbervaleDB = {\n\t[\"format_version\"] = 1,\n\t[\"player_name\"] = \"Thrall\",\n";
  out += fmt::format("\t[\"last_scan_marker\"] = {{ [\"timestamp\"] = {}, [\"content_hash\"] = \"{}\" }},\n",
                     sv.markerTime, sv.marker);
  out += "\t[\"agh_events\"] = {\n";
  int64_t ts = 1765689000;
  for (const AccountEvent& e : sv.events) {
    out += fmt::format(
        "\t\t{{ [\"typ\"] = \"auction_sold\", [\"timestamp\"] = {}, [\"item_id\"] = {}, [\"quantity\"] = 1, "
        "[\"unit_price\"] = {}, [\"house_id\"] = \"{}\", [\"ruleset\"] = \"{}\", [\"char_name\"] = \"Thrall\", "
        "[\"event_hash\"] = \"{}\" }},\n",
        ts++, e.item, e.price, e.house, e.ruleset, e.hash);
  }
  out += "\t},\n\t[\"item_name_gaps\"] = {";
  for (uint32_t id : sv.gaps) out += fmt::format(" {},", id);
  out += " },\n\t[\"resolved_item_names\"] = {";
  for (const auto& [id, name] : sv.names) out += fmt::format(" [{}] = \"{}\",", id, name);
  out += " },\n" + sv.extra + "}\n";
  return out;
}

// An account file with one event to upload.
inline const std::string kAccountFile = AccountLua({.events = {{.item = 19019, .hash = "1111111111111111"}}});

}  // namespace testing_util
