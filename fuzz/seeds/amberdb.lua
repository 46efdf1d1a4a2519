
AmbervaleDB = {
	["format_version"] = 1,
	["player_name"] = "Ysolde",
	["last_scan_marker"] = {
		["timestamp"] = 1716485000,
		["content_hash"] = "0123456789abcdef",
	},
	["agh_events"] = {
		{
			["typ"] = "auction_sold",
			["timestamp"] = 1716000000,
			["item_id"] = 2589,
			["item_name"] = "Linen Cloth",
			["quantity"] = 20,
			["unit_price"] = 1500,
			["duration"] = 2,
			["fee"] = 30,
			["deposit"] = 60,
			["house_id"] = "Eastwind_Horde",
			["ruleset"] = "PvP",
			["char_name"] = "Ysolde",
			["event_hash"] = "a1b2c3d4e5f60718",
			["mail_key"] = "2589-1",
			["is_test"] = false,
			["auction_id"] = 123456789,
		}, -- [1]
		[3] = { ["typ"] = "mail_sale", ["quantity"] = 2.0 },
	},
	["inventory_snapshot"] = {
		["taken_at"] = 1716484000,
		["char_name"] = "Ysolde",
		["bags"] = { { ["item_id"] = 2589, ["quantity"] = 3 }, { ["quantity"] = -3 } },
		["bank"] = {},
	},
	["item_name_gaps"] = { 5, 0, -1, 4294967296, "7", 5, 4294967295, 2.5, nil, },
	["resolved_item_names"] = { [12] = "A", ["12"] = "B", ["007"] = "C", ["7"] = "D", [13] = "" },
	["resolved_realm"] = { ["name"] = "Eastwind", ["source"] = "GetRealmName", ["updated_at"] = 1716480000, ["mismatch_logged"] = true },
	["market_data"] = { ["house_id"] = "Eastwind_Horde", ["updated_at"] = 1717000000, ["items"] = { [2589] = { ["p10"] = 1, ["median"] = 2, ["p90"] = 3, ["qty"] = 4, ["updated_at"] = 5 } } },
}
