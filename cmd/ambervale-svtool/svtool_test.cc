// Black-box tests of ambervale-svtool: the built program on real files.

#include <filesystem>
#include <string>

#include "internal/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_util::RunProgram;

// The path starts from a macro that the build has to define, so the fixtures are found whatever
// the working directory is.
const fs::path kFixtures = fs::path(AMBERVALE_SOURCE_DIR) / "testdata" / "real-savedvariables";
// UsageErrors compares standard error with this text byte for byte, so a change to the program's
// usage has to be made here as well.
constexpr const char* kUsage =
    "usage: ambervale-svtool check|lua|sv|payload FILE | decide FILE [--state STATE_FILE --account NAME]"
    " | gaps FILE [ID...] | market FILE RESPONSE_JSON | names FILE ID=NAME...\n";

// Each test runs the built program as a separate process and judges it by exit code, standard
// output, standard error and the files it leaves behind. As the code below expects them, 0 is
// success, 1 a failure on the input and 2 a wrong command line.
class SVToolTest : public ::testing::Test {
 protected:
  testing_util::ProgramResult Run(const std::vector<std::string>& args) {
    return RunProgram(testing_util::BuiltProgram("ambervale-svtool"), args);
  }
  // Writes a file into the test's directory and returns its path.
  std::string File(const std::string& content) {
    // The name is fixed, so a second call within a test overwrites the file of the first, and both
    // return the same path. Run whatever needs the earlier content before calling this again.
    const std::string path = dir_.Join("AmberVale.lua");
    testing_util::WriteFile(path, content);
    return path;
  }
  testing_util::TempDir dir_;
};

TEST_F(SVToolTest, UsageErrors) {
  // The named files are not created, so exit code 2 instead of 1 also shows that the arguments are
  // judged before a file is read. 4294967296 is 2^32, one more than an unsigned 32-bit ID can
  // hold. In the case with "9=Erz" and "=Erz" one good pair does not make up for a bad one, and
  // --state without --account is refused too.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"check"},
                                             {"verify", "f.lua"},
                                             {"check", "a.lua", "b.lua"},
                                             {"--help"},
                                             {"payload", "a.lua", "x"},
                                             {"gaps", "a.lua", "12", "-1"},
                                             {"gaps", "a.lua", "4294967296"},
                                             {"market", "a.lua"},
                                             {"names", "a.lua"},
                                             {"names", "a.lua", "9"},
                                             {"names", "a.lua", "9="},
                                             {"names", "a.lua", "0=Erz"},
                                             {"names", "a.lua", "x9=Erz"},
                                             {"names", "a.lua", "9=Erz", "=Erz"},
                                             {"decide", "a.lua", "--state", "s.json"},
                                             {"decide", "a.lua", "--bogus"},
                                             {"decide", "a.lua", "extra"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST_F(SVToolTest, CheckAcceptsOrPrintsTheReadersMessage) {
  auto ok = Run({"check", File("\nAmbervaleDB = {\n\t[\"format_version\"] = 1,\n}\n")});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "ok\n");
  EXPECT_EQ(ok.err, "");

  auto bad = Run({"check", File("\n\nabcdefghijk = #")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "lua:3:15: unexpected character '#'\n");
}

TEST_F(SVToolTest, CheckOnRealFiles) {
  auto ok = Run({"check", (kFixtures / "20-Auctionator.lua").string()});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "ok\n");
  auto refused = Run({"check", (kFixtures / "17-WeakAuras.lua").string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "lua:71581:7: unexpected character '}'\n");
}

TEST_F(SVToolTest, MissingFile) {
  const std::string path = dir_.Join("absent.lua");
  // The three commands share the same message for a file that cannot be read. Only its start and
  // its final line feed are checked, leaving the wording of the reason open.
  for (const char* command : {"check", "lua", "sv"}) {
    auto r = Run({command, path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("read " + path + ": "));
    EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
  }
}

TEST_F(SVToolTest, LuaWritesEveryGlobalInNameOrder) {
  // The file assigns b, a and B, and the output has B, a, b: names are ordered by byte value,
  // where capitals come before small letters. The nil global is still written, 2.0 becomes 2, the
  // comment is lost, and the bare key x comes back in brackets and quotes.
  auto r = Run({"lua", File("b = { 1, x = 'y' }; a = 2.0 -- comment\nB = nil")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\nB = nil\n\na = 2\n\nb = {\n\t1,\n\t[\"x\"] = \"y\",\n}\n");

  // The text has 5 characters, so its end is reported at column 6.
  auto bad = Run({"lua", File("a = {")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "lua:1:6: unexpected EOF inside table (missing '}')\n");
}

TEST_F(SVToolTest, SVPrintsTheExtractedData) {
  // This is a raw string, so the escape \255 reaches the Lua reader as written and becomes the
  // single byte 255 there. That byte is not valid UTF-8, and the JSON shows U+FFFD in its place.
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
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Events and bags are printed as counts, here 3 and 2, and the absent bank counts as 0. The gap
  // 0 is dropped while 30 and 10 keep the file's order; the names, in contrast, are sorted by ID,
  // 13 before 200. The missing mismatch_logged is printed as false.
  EXPECT_EQ(r.out, R"({
  "format_version": 1,
  "player_name": "Ys\ufffdolde",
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
  // A file with nothing but its version is accepted. Absent records print as null, absent lists
  // and maps as empty ones, the event count as 0 and the player name as an empty string.
  auto minimal = Run({"sv", File("AmbervaleDB = { format_version = 1 }")});
  EXPECT_EQ(minimal.exitCode, 0);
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

  // The file is valid Lua, so this error comes from the step after parsing, which looks for the
  // table.
  auto other = Run({"sv", File("Other = {}")});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "missing AmbervaleDB table\n");

  // The event is the first entry of its Lua table and is reported with index 0, so messages count
  // events from 0.
  auto event = Run({"sv", File("AmbervaleDB = { format_version = 1, agh_events = { { quantity = 2.5 } } }")});
  EXPECT_EQ(event.exitCode, 1);
  EXPECT_EQ(event.err, "agh_events[0]: quantity must be an integer\n");
}

}  // namespace

namespace {

// The tests below share this account: one sold auction, a gap for item 9 and a resolved name for
// item 5. Some change a copy of it by searching for an exact piece of text. If that piece is no
// longer found, find returns npos and replace throws std::out_of_range, so edit the text together
// with those searches.
constexpr std::string_view kAccountFile = R"(
AmbervaleDB = {
	["format_version"] = 1,
	["player_name"] = "Thrall",
	["last_scan_marker"] = { ["timestamp"] = 1765689600, ["content_hash"] = "0123456789abcdef" },
	["agh_events"] = {
		{ ["typ"] = "auction_sold", ["timestamp"] = 1765689000, ["quantity"] = 2, ["house_id"] = "Eastwind_Horde",
		  ["ruleset"] = "PvP", ["char_name"] = "Thrall", ["event_hash"] = "1111111111111111", ["item_name"] = "<b>" },
	},
	["item_name_gaps"] = { 9 },
	["resolved_item_names"] = { [5] = "Erz" },
}
)";

TEST_F(SVToolTest, PayloadPrintsTheBodyToSign) {
  auto r = Run({"payload", File(std::string(kAccountFile))});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"format_version":1,"player_name":"Thrall","last_scan_marker":{"timestamp":1765689600,)"
                   R"("content_hash":"0123456789abcdef"},"agh_events":[{"typ":"auction_sold","timestamp":1765689000,)"
                   R"("item_name":"\u003cb\u003e","quantity":2,"house_id":"Eastwind_Horde","ruleset":"PvP",)"
                   R"("char_name":"Thrall","event_hash":"1111111111111111"}]})"
                   "\n");
  std::string bad(kAccountFile);
  // Replaces the 16 digits of the only event_hash with a value of the wrong form; the command then
  // refuses the whole file and prints no partial body.
  bad.replace(bad.find("1111111111111111"), 16, "XYZ");
  auto refused = Run({"payload", File(bad)});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "agh_events[0]: invalid event_hash format \"XYZ\"\n");
}

TEST_F(SVToolTest, DecideWithAndWithoutState) {
  const std::string file = File(std::string(kAccountFile));
  // Without a state there is no earlier upload to compare with, so the events go up. The name for
  // item 5 is not pending, because no gap is known to have been asked for.
  auto first = Run({"decide", file});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out,
            R"({"upload":true,"upload_events":true,"upload_names":false,"pending_name_ids":[],"reason":"first_upload"})"
            "\n");

  const std::string state = dir_.Join("state.json");
  // The marker differs from the file's in its timestamp but has the same content hash, and the
  // decision below still leaves the events out. The three accounts cover an entry with an upload,
  // a null entry and an entry that has never uploaded.
  testing_util::WriteFile(state, R"({"version":1,"accounts":{
    "main":{"account":"Main","has_uploaded":true,"upload_state":{
      "last_marker":{"timestamp":1,"content_hash":"0123456789abcdef"},"open_name_gaps":[5,9]}},
    "zweit":null,
    "drei":{"account":"Drei","has_uploaded":false,"upload_state":{"open_name_gaps":[5]}}}})");
  // The account is found under the key "main" although it is given in capitals and with blanks
  // around it. Of the open gaps 5 and 9 the file has a name only for 5, so 5 alone is pending.
  auto names = Run({"decide", file, "--state", state, "--account", " MAIN "});
  EXPECT_EQ(
      names.out,
      R"({"upload":true,"upload_events":false,"upload_names":true,"pending_name_ids":[5],"reason":"names_resolved"})"
      "\n");
  // A null entry, an entry without an upload and a missing entry are all treated like a first
  // upload. Drei has an open gap that the file could fill, and that does not change the reason.
  for (const char* account : {"Zweit", "Drei", "Unknown"}) {
    auto none = Run({"decide", file, "--state", state, "--account", account});
    EXPECT_NE(none.out.find("\"reason\":\"first_upload\""), std::string::npos) << account << none.out;
  }
  // A state of another version is an error and is not taken for an empty one, which would have led
  // to a first upload.
  testing_util::WriteFile(state, "{\"version\":2}");
  auto broken = Run({"decide", file, "--state", state, "--account", "Main"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err, "unsupported state version 2 (want 1)\n");
}

TEST_F(SVToolTest, GapsWritesTheFilteredList) {
  // The file's own gaps hold 0, a resolved ID (5), an ID twice and no order.
  std::string account(kAccountFile);
  account.replace(account.find("{ 9 }"), 5, "{ 30, 5, 0, 9, 30 }");
  struct Case {
    std::vector<std::string> ids;  // the service's gaps
    std::string written;
  };
  // The first case joins the file's 30, 5, 0, 9, 30 with the arguments 30, 5, 0, 12. Without
  // duplicates that is 0, 5, 9, 12, 30; dropping 0 and the resolved 5 leaves [9,12,30].
  for (const Case& c : std::vector<Case>{
           {{"30", "5", "0", "12"}, "[9,12,30]"},
           // The service has no open gaps: the file's own are still cleaned up.
           {{}, "[9,30]"},
       }) {
    SCOPED_TRACE(c.written);
    // The command rewrites the file, so each case starts from a fresh one.
    const std::string file = File(account);
    std::vector<std::string> args = {"gaps", file};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.written + "\n");
    auto check = Run({"sv", file});
    // Reads the list back through the sv command: the text is cut from the key to the first
    // closing bracket, then blanks and line feeds are removed to match the compact form in
    // `written`.
    std::string listed = check.out.substr(check.out.find("\"item_name_gaps\""));
    listed = listed.substr(0, listed.find(']') + 1);
    std::erase_if(listed, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(listed, "\"item_name_gaps\":" + c.written);
  }

  // A file that does not parse has to stay as it was, byte for byte, which the last expectation of
  // this test checks.
  const std::string broken = File("AmbervaleDB = {");
  auto refused = Run({"gaps", broken, "1"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "parse existing saved variables: lua:1:16: unexpected EOF inside table (missing '}')\n");
  EXPECT_EQ(testing_util::ReadFile(broken), "AmbervaleDB = {");
}

TEST_F(SVToolTest, MarketWritesTheAccountsHouse) {
  const std::string file = File(std::string(kAccountFile));
  const std::string response = dir_.Join("market.json");
  // The response holds three houses, one of them with null items, and the line printed below
  // counts two. The house name in that line is the house_id of the account's event.
  testing_util::WriteFile(response, R"({"generated_at":7,"houses":[
    {"house_id":113,"items":[{"item_id":5,"p10":1,"median":2,"p90":3,"qty":4,"sold":5,"updated_at":6}]},
    {"house_id":110,"items":null},
    {"house_id":114,"items":[{"item_id":5}]}]})");
  auto r = Run({"market", file, response});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"house_id":"Eastwind_Horde","items":1,"houses":2})"
                   "\n");
  EXPECT_NE(testing_util::ReadFile(file).find("[\"market_houses\"]"), std::string::npos);

  // The error names the place of the bad value, the index of the house and then the field.
  testing_util::WriteFile(response, R"({"houses":[{"house_id":-1}]})");
  auto bad = Run({"market", file, response});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("decode market response: houses[0]: house_id: "));

  // This response decodes without error, so the failure is due to the account file: it has no
  // event or other entry to tell its house from.
  const std::string noContext = File("AmbervaleDB = { format_version = 1 }");
  testing_util::WriteFile(response, R"({"houses":[]})");
  auto none = Run({"market", noContext, response});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "no house context\n");
}

TEST_F(SVToolTest, NamesWritesResolvedNamesTheWatcherThenSends) {
  // The string key "9" would win over an integer key 9: it has to go.
  std::string account(kAccountFile);
  account.replace(account.find("{ [5] = \"Erz\" }"), 16, "{ [5] = \"Erz\", [\"9\"] = \"Alt\" }");
  const std::string file = File(account);
  // The second argument holds two equals signs. Only the first one separates the ID from the name,
  // and the rest belongs to the name.
  auto r = Run({"names", file, "9=Zwielichtjade", "12=Name = mit Gleichheitszeichen"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[9,12]\n");

  auto check = Run({"sv", file});
  std::string names = check.out.substr(check.out.find("\"resolved_item_names\""));
  names = names.substr(0, names.find('}') + 1);
  // The IDs are in numeric order; sorted as text, 12 would come before 5. Item 9 appears once,
  // with the new name and not with "Alt".
  EXPECT_EQ(names, R"("resolved_item_names": {
    "5": "Erz",
    "9": "Zwielichtjade",
    "12": "Name = mit Gleichheitszeichen"
  })");
  // Everything else stays, the gap too: removing it is the watcher's business.
  EXPECT_NE(check.out.find("\"agh_events\": 1,"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\"item_name_gaps\": [\n    9\n  ]"), std::string::npos) << check.out;

  // The service asked for 9: the watcher now has a name to send.
  const std::string state = dir_.Join("state.json");
  // The marker equals the file's own, so the events give no reason to upload. Names exist for 5, 9
  // and 12, but only 9 is an open gap, and so only 9 is pending.
  testing_util::WriteFile(state, R"({"version":1,"accounts":{"main":{"account":"Main","has_uploaded":true,
    "upload_state":{"last_marker":{"timestamp":1765689600,"content_hash":"0123456789abcdef"},"open_name_gaps":[9]}}}})");
  auto decide = Run({"decide", file, "--state", state, "--account", "Main"});
  EXPECT_EQ(
      decide.out,
      R"({"upload":true,"upload_events":false,"upload_names":true,"pending_name_ids":[9],"reason":"names_resolved"})"
      "\n");

  // A file without names gets the table.
  const std::string bare = File("AmbervaleDB = { format_version = 1 }");
  EXPECT_EQ(Run({"names", bare, "7=Sieben"}).exitCode, 0);
  EXPECT_NE(Run({"sv", bare}).out.find("\"7\": \"Sieben\""), std::string::npos);

  // As with gaps, a file that does not parse is refused and left unchanged.
  const std::string broken = File("AmbervaleDB = {");
  auto refused = Run({"names", broken, "1=Eins"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "lua:1:16: unexpected EOF inside table (missing '}')\n");
  EXPECT_EQ(testing_util::ReadFile(broken), "AmbervaleDB = {");
}

}  // namespace
