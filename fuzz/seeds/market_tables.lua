
AmbervaleDB = {
	["format_version"] = 1,
	["market_houses"] = {
		{
			["house_id"] = "Eastwind_Alliance",
			["items"] = {
				[232440] = {
					["median"] = 14581633,
					["updated_at"] = 1717819229,
					["p90"] = 19442177,
					["p10"] = 11665307,
					["qty"] = 7500,
					["sold"] = 2245,
				},
				[98750] = {
					["median"] = -0x10,
					["qty"] = 1.5e3,
					["note"] = "a\\b\"c\
d",
				},
			},
		}, -- [1]
		{
			["house_id"] = "Eastwind_Horde",
			["items"] = {
			},
		}, -- [2]
	},
	["market_data"] = {
		["house_id"] = "Eastwind_Horde",
		["items"] = {
			[19019] = {
				["median"] = 5,
				["p10"] = 1,
				["qty"] = 3,
			},
		},
		["updated_at"] = 1765800000,
	},
	["player_name"] = "Ysolde",
}
