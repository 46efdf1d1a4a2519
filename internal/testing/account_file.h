// An AmberVale.lua that the end-to-end tests of the programs put into an
// account folder.
#pragma once

#include <string_view>

namespace app {

// An account file with one event to upload.
inline constexpr std::string_view kAccountFile =
    "AmbervaleDB = {\n"
    "\t[\"format_version\"] = 1,\n"
    "\t[\"player_name\"] = \"Thrall\",\n"
    "\t[\"last_scan_marker\"] = { [\"timestamp\"] = 1765689600, [\"content_hash\"] = \"00000000000000a1\" },\n"
    "\t[\"agh_events\"] = {\n"
    "\t\t{ [\"typ\"] = \"auction_sold\", [\"timestamp\"] = 1765689000, [\"item_id\"] = 19019, [\"quantity\"] = 1, "
    "[\"unit_price\"] = 100, [\"house_id\"] = \"Eastwind_Horde\", [\"ruleset\"] = \"PvP\", [\"char_name\"] = "
    "\"Thrall\", [\"event_hash\"] = \"1111111111111111\" },\n"
    "\t},\n"
    "\t[\"item_name_gaps\"] = { },\n"
    "\t[\"resolved_item_names\"] = { },\n"
    "}\n";

}  // namespace app
