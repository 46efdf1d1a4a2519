// Black-box tests of ambervale-svtool: the built program on real files.

#include <filesystem>
#include <string>

#include "internal/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_util::RunProgram;

const fs::path kFixtures = fs::path(AMBERVALE_SOURCE_DIR) / "testdata" / "real-savedvariables";
constexpr const char* kUsage = "usage: ambervale-svtool check|lua|sv FILE\n";

class SVToolTest : public ::testing::Test {
 protected:
  testing_util::ProgramResult Run(const std::vector<std::string>& args) {
    return RunProgram(testing_util::BuiltProgram("ambervale-svtool"), args);
  }
  // Writes a file into the test's directory and returns its path.
  std::string File(const std::string& content) {
    const std::string path = dir_.Join("AmberVale.lua");
    testing_util::WriteFile(path, content);
    return path;
  }
  testing_util::TempDir dir_;
};

TEST_F(SVToolTest, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"check"}, {"verify", "f.lua"}, {"check", "a.lua", "b.lua"}, {"--help"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST_F(SVToolTest, CheckAcceptsOrPrintsTheReadersMessage) {
  auto ok = Run({"check", File("\nAmbervaleDB = {\n\t[\"format_version\"] = 1,\n}\n")});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "ok\n");
  EXPECT_EQ(ok.err, "");

  auto bad = Run({"check", File("\n\nabcdefghijk = #")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "lua:3:15: unexpected character '#'\n");
}

TEST_F(SVToolTest, CheckOnRealFiles) {
  auto ok = Run({"check", (kFixtures / "20-Auctionator.lua").string()});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "ok\n");
  auto refused = Run({"check", (kFixtures / "17-WeakAuras.lua").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "lua:71581:7: unexpected character '}'\n");
}

TEST_F(SVToolTest, MissingFile) {
  const std::string path = dir_.Join("absent.lua");
  for (const char* command : {"check", "lua", "sv"}) {
    auto r = Run({command, path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("read " + path + ": "));
    EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
  }
}

TEST_F(SVToolTest, LuaWritesEveryGlobalInNameOrder) {
  auto r = Run({"lua", File("b = { 1, x = 'y' }; a = 2.0 -- comment\nB = nil")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\nB = nil\n\na = 2\n\nb = {\n\t1,\n\t[\"x\"] = \"y\",\n}\n");

  auto bad = Run({"lua", File("a = {")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "lua:1:6: unexpected EOF inside table (missing '}')\n");
}

TEST_F(SVToolTest, SVPrintsTheExtractedData) {
  auto r = Run({"sv", File(R"(
AmbervaleDB = {
	["format_version"] = 1,
	["player_name"] = "Ys\255olde",
	["last_scan_marker"] = { ["timestamp"] = 1716485000, ["content_hash"] = "0123456789abcdef" },
	["agh_events"] = { {}, {}, { ["typ"] = "x" } },
	["item_name_gaps"] = { 30, 0, 10 },
	["resolved_item_names"] = { [200] = "Two hundred", [13] = "Thirteen" },
	["resolved_realm"] = { ["name"] = "Eastwind", ["source"] = "GetRealmName", ["updated_at"] = 5 },
	["inventory_snapshot"] = { ["taken_at"] = 9, ["char_name"] = "Ysolde", ["bags"] = { {}, {} } },
}
)")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "format_version": 1,
  "player_name": "Ys�olde",
  "last_scan_marker": {
    "timestamp": 1716485000,
    "content_hash": "0123456789abcdef"
  },
  "agh_events": 3,
  "item_name_gaps": [
    30,
    10
  ],
  "resolved_item_names": {
    "13": "Thirteen",
    "200": "Two hundred"
  },
  "resolved_realm": {
    "name": "Eastwind",
    "source": "GetRealmName",
    "updated_at": 5,
    "mismatch_logged": false
  },
  "inventory_snapshot": {
    "taken_at": 9,
    "char_name": "Ysolde",
    "bags": 2,
    "bank": 0
  }
}
)");
}

TEST_F(SVToolTest, SVWithAbsentPartsAndErrors) {
  auto minimal = Run({"sv", File("AmbervaleDB = { format_version = 1 }")});
  EXPECT_EQ(minimal.exit_code, 0);
  EXPECT_EQ(minimal.out, R"({
  "format_version": 1,
  "player_name": "",
  "last_scan_marker": null,
  "agh_events": 0,
  "item_name_gaps": [],
  "resolved_item_names": {},
  "resolved_realm": null,
  "inventory_snapshot": null
}
)");

  auto other = Run({"sv", File("Other = {}")});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "missing AmbervaleDB table\n");

  auto event = Run({"sv", File("AmbervaleDB = { format_version = 1, agh_events = { { quantity = 2.5 } } }")});
  EXPECT_EQ(event.exit_code, 1);
  EXPECT_EQ(event.err, "agh_events[0]: quantity must be an integer\n");
}

}  // namespace
