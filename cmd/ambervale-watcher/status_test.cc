/*
 * Runs the status command against a temporary folder and compares its German report, for the most
 * part as one whole text. World writes the input files and knows their paths, and RunStatus calls
 * cmdStatus in this process and collects exit code, output and error output. The expected texts
 * are joined from shared pieces that hold tokens such as "<config>"; they have to pass through
 * World::expand before a comparison, because the real paths differ from folder to folder. Further
 * tests compare makeStatusReport's gathered data with the printed report, hold the instance lock,
 * start the built program and list several WoW roots.
 */
#include "cmd/ambervale-watcher/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/ambervale-watcher/commands.h"
#include "internal/base/paths.h"
#include "internal/lifecycle/instance.h"
#include "internal/testing/account_file.h"
#include "internal/testing/instance_isolation.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;

using testing_util::TempDir;
using testing_util::WriteFile;

// ---------------------------------------------------------------------------
// Fixtures

using Ev = testing_util::AccountEvent;
using SV = testing_util::AccountFile;
using testing_util::AccountLua;

// A device.key file; the private key ends with the public key, as a usable
// one must.
std::string KeyFile(uint64_t deviceID, std::string_view coupledAt) {
  // The coupled cases expect exactly these 64 characters after "Public Key:", so a change of
  // letter or length here has to be made there as well.
  const std::string pub(64, 'b');
  return fmt::format(
      "{{\n  \"version\": 1,\n  \"device_id\": {},\n  \"device_name\": \"Küchen-PC\",\n  \"public_key\": \"{}\",\n"
      "  \"private_key\": \"{}\",\n  \"coupled_at\": \"{}\"\n}}\n",
      deviceID, pub, std::string(64, 'a') + pub, coupledAt);
}

// The folder of one test: config.toml, device.key, state.json and
// watcher.log side by side (found through --config alone), a WoW
// installation in "wow", and a runtime directory of its own for the
// single-instance lock.
struct World {
  // The paths below are all derived from this folder, so two Worlds never share a file.
  TempDir dir;

  // Nothing is created here. A test that writes no config.toml still passes this path to the
  // command and so checks the defaults for a missing file.
  std::string configPath() const { return base::JoinPath(base::PathToUTF8(dir.path()), "config.toml"); }
  // Takes the folder of configPath() and puts the name beside it, which is where the expected path
  // block wants device.key, state.json and watcher.log.
  std::string file(std::string_view name) const { return base::JoinPath(base::DirName(configPath()), name); }
  std::string root() const { return file("wow"); }
  // Built as a filesystem path and then turned back to UTF-8, so the separators are those of the
  // platform. The report is compared as text, so a different separator alone would fail a case.
  std::string svPath(std::string_view account) const {
    return base::PathToUTF8(base::PathFromUTF8(root()) / "WTF" / "Account" / base::PathFromUTF8(account) /
                            "SavedVariables" / "AmberVale.lua");
  }

  // The text is written unchecked, as it is by key, state and log below, so that a case can also
  // supply contents the command must reject.
  void config(std::string_view text) const { WriteFile(base::PathFromUTF8(configPath()), text); }
  // A config.toml that points at the WoW installation.
  void configWithRoot(std::string_view more = "") const { config(fmt::format("wow_root = '{}'\n{}", root(), more)); }
  void key(std::string_view text) const { WriteFile(base::PathFromUTF8(file("device.key")), text); }
  void state(std::string_view text) const { WriteFile(base::PathFromUTF8(file("state.json")), text); }
  void log(std::string_view text) const { WriteFile(base::PathFromUTF8(file("watcher.log")), text); }
  // No folder is made beforehand: the path lies several levels below the root, and the helper
  // relies on WriteFile to create what is missing on the way.
  void sv(std::string_view account, const SV& sv) const {
    WriteFile(base::PathFromUTF8(svPath(account)), AccountLua(sv));
  }
  // Goes round AccountLua to write text that is no complete Lua table, for the cases about
  // unreadable files.
  void rawSV(std::string_view account, std::string_view text) const {
    WriteFile(base::PathFromUTF8(svPath(account)), text);
  }

  // "<config>", "<key>", "<state>", "<log>", "<root>" and "<sv:ACCOUNT>"
  // replaced by this world's paths.
  std::string expand(std::string text) const {
    // These tokens stand for one path each. The account token carries a name and therefore has its
    // own loop below.
    const std::pair<std::string, std::string> fixed[] = {
        {"<config>", configPath()},
        {"<key>", file("device.key")},
        {"<state>", file("state.json")},
        {"<log>", file("watcher.log")},
        {"<root>", root()},
    };
    for (const auto& [token, value] : fixed) {
      // The search goes on behind the inserted path, not at its start, so a path that happened to
      // contain the token could not keep the loop running forever. A token found at 10 and
      // replaced by 30 characters continues at 40.
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
      }
    }
    for (size_t at = text.find("<sv:"); at != std::string::npos; at = text.find("<sv:", at)) {
      // The name lies between the four characters of "<sv:" and the next '>', so each such token
      // must be closed. For "<sv:Alpha>" at position 0, end is 9, the name is the 5 characters
      // from 4 on, and 10 characters are replaced.
      size_t end = text.find('>', at);
      std::string path = svPath(text.substr(at + 4, end - at - 4));
      text.replace(at, end + 1 - at, path);
      at += path.size();
    }
    return text;
  }

  // Every file below the folder with its contents: what the command must leave
  // as it found it.
  std::map<std::string, std::string> snapshot() const {
    // Keyed by path, so comparing two snapshots notices added and removed files as well as changed
    // contents.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Directories are left out: an empty folder that appears between two snapshots makes no
      // difference.
      if (entry.is_regular_file()) files[entry.path().string()] = testing_util::ReadFile(entry.path());
    }
    return files;
  }
};

struct Report {
  // Starts at a value that no test expects, so a code that was never set cannot pass for success.
  int code = -1;
  std::string out;
  std::string err;
};

// Sets the config path in the flags beforehand, as if --config had been given before the command
// word; args holds just what follows that word. The streams are local strings, so nothing reaches
// the test's own output.
Report RunStatus(const World& w, const std::vector<std::string>& args) {
  commonFlags flags;
  flags.configPath = w.configPath();
  std::ostringstream out, err;
  Report r;
  r.code = cmdStatus(args, out, err, flags);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// ---------------------------------------------------------------------------
// Report pieces shared by the cases.

constexpr std::string_view kHead =
    "Ambervale Watcher Status (lokal)\n"
    "================================\n"
    "\n"
    "Watcher-Prozess:\n";
// Also expected when watcher.log exists but none of its records has a readable time.
// RunningWatcherWithoutLog searches EmptyReport for this exact text to replace it, so the two must
// stay in step.
constexpr std::string_view kNotRunning = "  WARNUNG:       Prozess läuft nicht (kein Log-Eintrag vorhanden)\n";
constexpr std::string_view kNoKey = "\nGerät:\n  Status:        nicht gekoppelt (keine Schlüsseldatei)\n";

// The path block with the four existence labels.
std::string Paths(bool config, bool key, bool state, bool log) {
  // The block opens with an empty line but does not end with one, because the settings or the
  // configuration error follow directly under the same heading. The words come from existsLabel,
  // so the cases check which file gets which label.
  return fmt::format(
      "\nKonfiguration & Pfade:\n"
      "  config.toml:   <config> ({})\n"
      "  device.key:    <key> ({})\n"
      "  state.json:    <state> ({})\n"
      "  watcher.log:   <log> ({})\n",
      existsLabel(config), existsLabel(key), existsLabel(state), existsLabel(log));
}

// The settings block of a config.toml that names the WoW root and nothing else.
constexpr std::string_view kRootSettings =
    "  Server-URL:    https://api.ambervale.example\n"
    "  WoW-Root:      <root>\n"
    "  Poll-Intervall: 30s\n";

// Expected when state.json is missing. It also closes the report after a configuration error,
// since the upload block does not depend on config.toml.
constexpr std::string_view kNoUploads = "\nUpload-Status:\n  Noch keine Uploads durchgeführt.\n";

// The system's description of a missing directory, as listing one reports
// it.
std::string MissingDirMessage() {
  // The wording depends on the system, so it is obtained by provoking the same error instead of
  // being written down. The overload with an error code does not throw; the iterator itself is
  // dropped and just the code's message is kept.
  TempDir dir;
  std::error_code ec;
  fs::directory_iterator(dir.path() / "missing", ec);
  return ec.message();
}

// A state.json with the given "accounts" members.
std::string State(std::string_view accounts) {
  // Doubled braces are literal ones for fmt: the text ends in the inserted members and two closing
  // braces. An empty argument gives an "accounts" object without entries.
  return fmt::format("{{\"version\": 1, \"accounts\": {{{}}}}}", accounts);
}

// The report when none of the files exists.
std::string EmptyReport() {
  // Still contains the path tokens, so callers expand it. It serves the lock test and the program
  // test as well as the first case of the table.
  return std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(false, false, false, false) +
         "  Server-URL:    https://api.ambervale.example\n"
         "  WoW-Root:      (nicht gesetzt)\n"
         "  Poll-Intervall: 30s\n" +
         std::string(kNoUploads);
}

// ---------------------------------------------------------------------------

class StatusTest : public ::testing::Test {
 protected:
  // Declared before world_, so it is set up before the test folder and taken down after it. The
  // program test also hands its environment to the child process, which would otherwise not share
  // the isolation.
  testing_util::ScopedInstanceIsolation isolation_;
  // For the tests that need a single folder. Reports makes a new World for each of its cases
  // instead.
  World world_;
};

// Works through a table of folders and the complete report each must give. A new line in the
// report therefore shows up in every case whose blocks contain it, and is best added to the shared
// pieces above where one exists.
TEST_F(StatusTest, Reports) {
  struct Case {
    std::string name;
    // Receives the World as an argument because the table is built before any case's folder
    // exists; for the same reason want and args name paths by tokens.
    std::function<void(const World&)> setup;
    std::vector<std::string> args;  // "<...>" tokens expanded
    std::string want;               // likewise
    // A broken key file or configuration is reported in the text and still ends with 0; the
    // corrupt state.json is the one case here that expects 1.
    int code = 0;
  };
  const std::string pending = "ungesendete Änderungen: ";
  const Case cases[] = {
      {"nothing present gives the defaults", [](const World&) {}, {}, EmptyReport()},
      {"log lines without a time",
       [](const World& w) { w.log("{\"level\":\"INFO\",\"msg\":\"start\"}\nnot json\n{\"time\":\"gestern\"}\n"); },
       {},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(false, false, false, true) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"time of the last log record, in UTC and whole seconds",
       [](const World& w) {
         // The last record has no time, so the one before it counts. 16:05:07.987654+01:00 becomes
         // 15:05:07Z: the hour is moved to UTC and the fraction is cut off, where rounding would
         // give 15:05:08.
         w.log(
             "{\"time\":\"2026-12-14T09:00:00Z\",\"level\":\"INFO\",\"msg\":\"a\"}\n"
             "{\"time\":\"2026-12-14T16:05:07.987654+01:00\",\"level\":\"INFO\",\"msg\":\"b\"}\n"
             "{\"level\":\"INFO\",\"msg\":\"no time\"}\n");
       },
       {},
       std::string(kHead) + "  WARNUNG:       Prozess läuft nicht (letzter Log-Eintrag 2026-12-14T15:05:07Z)\n" +
           std::string(kNoKey) + Paths(false, false, false, true) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"broken key file",
       [](const World& w) { w.key("{\"version\": 1, \"device_id\": \"x\"}"); },
       {},
       std::string(kHead) + std::string(kNotRunning) +
           "\nGerät:\n  Status:        FEHLER (parse key file <key>: device_id: cannot unmarshal string into "
           "uint64)\n" +
           Paths(false, true, false, false) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"key without device ID",
       [](const World& w) { w.key(KeyFile(0, "0001-01-01T00:00:00Z")); },
       {},
       std::string(kHead) + std::string(kNotRunning) +
           "\nGerät:\n  Status:        nicht gekoppelt (Schlüssel erzeugt, aber keine Device-ID)\n" +
           Paths(false, true, false, false) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"coupled, with the coupling time in UTC",
       [](const World& w) { w.key(KeyFile(4711, "2026-12-01T08:15:30.5-05:00")); },
       {},
       std::string(kHead) + std::string(kNotRunning) +
           "\nGerät:\n"
           "  Status:        gekoppelt\n"
           "  Device-ID:     4711\n"
           "  Gerätename:    Küchen-PC\n"
           "  Public Key:    " +
           std::string(64, 'b') +
           "\n"
           "  Gekoppelt am:  2026-12-01T13:15:30Z\n" +
           Paths(false, true, false, false) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"coupled, without a coupling time",
       [](const World& w) { w.key(KeyFile(12, "0001-01-01T00:00:00Z")); },
       {},
       std::string(kHead) + std::string(kNotRunning) +
           "\nGerät:\n"
           "  Status:        gekoppelt\n"
           "  Device-ID:     12\n"
           "  Gerätename:    Küchen-PC\n"
           "  Public Key:    " +
           std::string(64, 'b') + "\n" + Paths(false, true, false, false) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n" +
           std::string(kNoUploads)},
      {"broken configuration skips the settings and the files",
       [](const World& w) {
         // An integer where a string is required makes the whole configuration fail. Alpha's file
         // and the --wow-root argument are there to show that neither brings back the settings or
         // the file list, while config.toml itself still counts as present.
         w.config("poll_interval = 30\n");
         w.sv("Alpha", SV{});
       },
       {"--wow-root", "<root>"},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, false, false) +
           "  Konfig-Fehler: parse config <config>: poll_interval: expected a string, got integer\n" +
           std::string(kNoUploads)},
      {"overrides, locale and account filter",
       [](const World& w) {
         // Server, root and interval differ from the arguments, so the report proves that the
         // arguments win; the server's trailing slashes are dropped. ' alpha ' has to match the
         // folder "Alpha" in spite of its spaces and case, yet the filter line prints it as
         // written.
         w.config(
             "server_url = 'https://config.example'\nwow_root = '/nowhere'\npoll_interval = '1m'\n"
             "accounts = ['Bravo', ' alpha ']\n");
         w.sv("Alpha", SV{});
         w.sv("Bravo", SV{});
         // Not named by the filter, so it must be absent from the list. The other two appear as
         // Alpha, Bravo although the filter names Bravo first.
         w.sv("Charlie", SV{});
       },
       {"--server", "https://flag.example//", "--wow-root", "<root>", "--locale", "deDE", "--interval", "45s"},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, false, false) +
           "  Server-URL:    https://flag.example\n"
           "  WoW-Root:      <root>\n"
           "  Poll-Intervall: 45s\n"
           "  Locale:        deDE\n"
           "  Account-Filter: Bravo,  alpha \n"
           "\nErkannte SavedVariables:\n"
           "  - Alpha: <sv:Alpha> (" +
           pending + "nein)\n  - Bravo: <sv:Bravo> (" + pending + "nein)\n" + std::string(kNoUploads)},
      {"pending changes of each kind",
       [](const World& w) {
         // The stored marker of bravo ends in b1 and the file's in b2, so events are due, and two
         // of its three open gaps have names: "Events + 2 Item-Namen". Charlie's marker is
         // unchanged, but 301 is among its stored gaps, which leaves "1 Item-Namen". Delta's
         // stored hash equals its event's, and still counts for nothing because has_uploaded is
         // false. The list puts bravo before Charlie, so case does not affect the order. Golf's
         // text is 15 characters long, hence the error at column 16.
         w.configWithRoot();
         // No entry in the state: the first upload is due.
         w.sv("Delta", SV{.events = {{1, "00000000000000e1"}}});
         // A new marker and names for open gaps.
         w.sv("bravo", SV{.marker = "00000000000000b2",
                          .events = {{2, "00000000000000e2"}},
                          .gaps = {201, 202, 203},
                          .names = {{201, "Kupfererz"}, {202, "Zinnerz"}}});
         // The stored marker, and a name for an open gap.
         w.sv("Charlie",
              SV{.marker = "00000000000000c3", .events = {{3, "00000000000000e3"}}, .names = {{301, "Erz"}}});
         // The stored marker, the open gap still without a name.
         w.sv("Echo", SV{.marker = "00000000000000e5", .events = {{5, "00000000000000e5"}}, .gaps = {501}});
         // Only events that name no auction house.
         w.sv("Foxtrot", SV{.events = {{6, "00000000000000e6", "unresolved"}}});
         // A file that does not parse: its error shown.
         w.rawSV("Golf", "AmbervaleDB = {");
         // Entries that never uploaded give no state to the decision.
         w.state(State(
             R"("bravo": {"account": "bravo", "has_uploaded": true, "upload_state": {"last_marker": {"timestamp": 1, "content_hash": "00000000000000b1"}, "open_name_gaps": [201, 202, 203]}},)"
             R"("charlie": {"account": "Charlie", "has_uploaded": true, "upload_state": {"last_marker": {"timestamp": 1765689600, "content_hash": "00000000000000c3"}, "open_name_gaps": [301, 302], "sent_name_ids": [300]}},)"
             R"("delta": {"account": "Delta", "has_uploaded": false, "upload_state": {"last_marker": {"timestamp": 1, "content_hash": "00000000000000e1"}}},)"
             R"("echo": {"account": "Echo", "has_uploaded": true, "upload_state": {"last_marker": {"timestamp": 1765689600, "content_hash": "00000000000000e5"}, "open_name_gaps": [501]}})"));
       },
       {},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, true, false) +
           std::string(kRootSettings) +
           "\nErkannte SavedVariables:\n"
           "  - bravo: <sv:bravo> (" +
           pending + "ja (Events + 2 Item-Namen))\n  - Charlie: <sv:Charlie> (" + pending +
           "ja (1 Item-Namen))\n  - Delta: <sv:Delta> (" + pending + "ja (Events))\n  - Echo: <sv:Echo> (" + pending +
           "nein)\n  - Foxtrot: <sv:Foxtrot> (" + pending + "nein)\n  - Golf: <sv:Golf> (" + pending +
           "unbekannt (load saved variables after 2 attempt(s): parse <sv:Golf>: lua:1:16: unexpected EOF inside "
           "table (missing '}')))\n"
           "\nUpload-Status:\n"
           "  Account bravo:\n"
           "    Letzter Events-Upload: -\n"
           "    Letzter Marker:        hash=00000000000000b1 ts=1\n"
           "    Offene Name-Gaps:      3 [201 202 203]\n"
           "    Gesendete Item-Namen:  0\n"
           "  Account Charlie:\n"
           "    Letzter Events-Upload: -\n"
           "    Letzter Marker:        hash=00000000000000c3 ts=1765689600\n"
           "    Offene Name-Gaps:      2 [301 302]\n"
           "    Gesendete Item-Namen:  1\n"
           "  Account Delta:\n"
           "    Letzter Events-Upload: -\n"
           "    Letzter Marker:        hash=00000000000000e1 ts=1\n"
           "    Offene Name-Gaps:      0\n"
           "    Gesendete Item-Namen:  0\n"
           "  Account Echo:\n"
           "    Letzter Events-Upload: -\n"
           "    Letzter Marker:        hash=00000000000000e5 ts=1765689600\n"
           "    Offene Name-Gaps:      1 [501]\n"
           "    Gesendete Item-Namen:  0\n"},
      {"WoW root without an account folder",
       [](const World& w) { w.config("wow_root = '/nowhere'\n"); },
       {"--wow-root", "<root>"},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, false, false) +
           std::string(kRootSettings) + "\nErkannte SavedVariables:\n  (nicht lesbar: read " +
           base::JoinPath("<root>", "WTF", "Account") + ": " + MissingDirMessage() + ")\n" + std::string(kNoUploads)},
      {"WoW root without account files",
       [](const World& w) {
         // The account folder exists here and can be listed, unlike in the case before, so the
         // report has to say that nothing was found and not that the folder is unreadable.
         w.configWithRoot();
         WriteFile(base::PathFromUTF8(w.root()) / "WTF" / "Account" / "Alpha" / "SavedVariables" / "Other.lua", "");
       },
       {},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, false, false) +
           std::string(kRootSettings) + "\nErkannte SavedVariables:\n  (keine AmberVale.lua gefunden)\n" +
           std::string(kNoUploads)},
      {"account blocks: upload details, gap preview, order by key, null entry",
       [](const World& w) {
         std::vector<int> gaps;
         // 25 IDs, from 1001 to 1025: the report gives the full count but shows the first ten, up
         // to 1010.
         for (int id = 1001; id <= 1025; ++id) gaps.push_back(id);
         // The names run against the keys: "alpha" belongs to Zoe and "zulu" to Anna, and zulu
         // comes first in the file. Zoe printed before Anna thus proves sorting by key. The null
         // entry yields no block, and Zoe's empty upload_state yields no marker line. The times
         // are cut to whole seconds in UTC: 09:30:15.75+01:00 becomes 08:30:15Z, and 10:00:00.999Z
         // stays at 10:00:00Z.
         w.state(State(fmt::format(
             R"("zulu": {{"account": "Anna", "has_uploaded": true, "upload_state": {{"last_marker": {{"timestamp": 1765689600, "content_hash": "0123456789abcdef"}}, "open_name_gaps": [{}], "sent_name_ids": [5, 6, 7]}}, "last_upload_at": "2026-12-13T09:30:15.75+01:00", "last_upload_id": 98765, "last_new_events": 12, "last_minutes_granted": 30, "last_names_upload_at": "2026-12-13T10:00:00.999Z", "last_error": "upload refused: 403"}},)"
             R"("null": null,)"
             R"("alpha": {{"account": "Zoe", "upload_state": {{}}}})",
             fmt::join(gaps, ", "))));
       },
       {},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(false, false, true, false) +
           "  Server-URL:    https://api.ambervale.example\n"
           "  WoW-Root:      (nicht gesetzt)\n"
           "  Poll-Intervall: 30s\n"
           "\nUpload-Status:\n"
           "  Account Zoe:\n"
           "    Letzter Events-Upload: -\n"
           "    Offene Name-Gaps:      0\n"
           "    Gesendete Item-Namen:  0\n"
           "  Account Anna:\n"
           "    Letzter Events-Upload: 2026-12-13T08:30:15Z (Upload-ID 98765, neu: 12, Guthaben: +30 min)\n"
           "    Letzter Marker:        hash=0123456789abcdef ts=1765689600\n"
           "    Letzter Names-Upload:  2026-12-13T10:00:00Z\n"
           "    Offene Name-Gaps:      25 [1001 1002 1003 1004 1005 1006 1007 1008 1009 1010]\n"
           "    Gesendete Item-Namen:  3\n"
           "    Letzter Fehler:        upload refused: 403\n"},
      {"corrupt state: every file unknown, the error, exit code 1",
       [](const World& w) {
         w.configWithRoot();
         w.sv("Alpha", SV{.events = {{1, "00000000000000e1"}}});
         // This file would fail to parse, but the expected reason is the broken state.json, the
         // same as for Alpha. A Lua error in its place would mean that the file was read after
         // all.
         w.rawSV("Bravo", "AmbervaleDB = {");
         // The text stops after 28 characters with the array still open, which is why the expected
         // error points to column 29.
         w.state("{\"version\": 1, \"accounts\": [");
       },
       {},
       std::string(kHead) + std::string(kNotRunning) + std::string(kNoKey) + Paths(true, false, true, false) +
           std::string(kRootSettings) +
           "\nErkannte SavedVariables:\n"
           "  - Alpha: <sv:Alpha> (" +
           pending + "unbekannt (state.json fehlerhaft))\n  - Bravo: <sv:Bravo> (" + pending +
           "unbekannt (state.json fehlerhaft))\n"
           "\nUpload-Status:\n"
           "  FEHLER beim Lesen von state.json: parse state <state>: invalid JSON at line 1, column 29: "
           "unexpected end of input; expected '[', '{', or a literal\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a key, state or log file written by one cannot change
    // the report of the next.
    World w;
    c.setup(w);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(w.expand(a));
    // Taken after the setup and before the run: the case's own files belong to the starting point,
    // and any difference afterwards comes from the command.
    const auto before = w.snapshot();
    Report r = RunStatus(w, args);
    EXPECT_EQ(r.out, w.expand(c.want));
    EXPECT_EQ(r.code, c.code);
    // Holds for the case with exit code 1 too: what is wrong with the files is told in the report,
    // not on the error stream.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(w.snapshot(), before) << "the command changed a file";
  }
}

// Covers the lengths around the limit: none, fewer than ten, exactly ten and eleven, the first
// length at which something is cut.
TEST(StatusHelpersTest, PreviewKeepsTheFirstTenIDs) {
  using IDs = std::vector<uint32_t>;
  EXPECT_EQ(previewIDs({}), IDs{});
  EXPECT_EQ(previewIDs({7, 3}), (IDs{7, 3}));
  const IDs ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(previewIDs(ten), ten);
  IDs eleven = ten;
  eleven.push_back(11);
  EXPECT_EQ(previewIDs(eleven), ten);
}

// What the report gathers for the status window from its one read of each
// file: the characters the file names, the events the next upload sends,
// when its market data was made and the last accepted upload; the text is
// the status command's.
TEST_F(StatusTest, AccountsOfTheReport) {
  world_.configWithRoot();
  // Two of the three events count as open, because the third names no auction house. Jaina comes
  // from the inventory snapshot and joins Thrall in the character list, and updated_at becomes
  // MarketAt. The state below has no entry for this account, so it gets no LastUpload.
  world_.sv("Alpha",
            SV{.events = {{1, "00000000000000e1"}, {2, "00000000000000e2"}, {3, "00000000000000e3", "unresolved"}},
               .extra = "\t[\"inventory_snapshot\"] = { [\"taken_at\"] = 5, [\"char_name\"] = \"Jaina\", "
                        "[\"bags\"] = {}, [\"bank\"] = {} },\n"
                        "\t[\"market_data\"] = { [\"house_id\"] = \"Eastwind_Horde\", [\"updated_at\"] = "
                        "1765800000, [\"items\"] = {} },\n"});
  // The file's marker equals the stored one, so its event counts as already uploaded and
  // OpenEvents is 0.
  world_.sv("Bravo", SV{.marker = "00000000000000b1", .events = {{4, "00000000000000e4"}}});
  // Does not parse, but must still get an entry that bears just its name. Leaving it out would
  // shift accounts against paths, which belong together by position.
  world_.rawSV("Golf", "AmbervaleDB = {");
  // The upload time given here is 1765798320 in Unix seconds, the value expected for Bravo below.
  world_.state(State(
      R"("bravo": {"account": "Bravo", "has_uploaded": true, "upload_state": {"last_marker": {"timestamp": 1765689600, "content_hash": "00000000000000b1"}}, "last_upload_at": "2025-12-15T11:32:00Z"})"));
  commonFlags flags;
  flags.configPath = world_.configPath();
  const StatusReport report = makeStatusReport(flags);
  const std::vector<tray::TrayAccount> want = {
      {.Account = "Alpha",
       .Characters = {"Thrall", "Jaina"},
       .OpenEvents = 2,
       .MarketAt = base::Time::FromUnix(1765800000)},
      {.Account = "Bravo", .Characters = {"Thrall"}, .LastUpload = base::Time::FromUnix(1765798320), .OpenEvents = 0},
      {.Account = "Golf"},
  };
  EXPECT_EQ(report.accounts, want);
  EXPECT_EQ(report.paths,
            (std::vector<std::string>{world_.svPath("Alpha"), world_.svPath("Bravo"), world_.svPath("Golf")}));
  // A second run over the same unchanged folder, this time through cmdStatus. Text and exit code
  // have to agree, which ties what makeStatusReport returns to what the user sees printed. Both
  // hold real paths already, so no expansion is needed.
  Report printed = RunStatus(world_, {});
  EXPECT_EQ(report.text, printed.out);
  EXPECT_EQ(report.code, printed.code);
}

// A watcher holding the lock is reported as running, without a word about
// its log, which need not exist.
TEST_F(StatusTest, RunningWatcherWithoutLog) {
  // The test itself plays the running watcher: it holds the lock from here until the Release
  // below, while the command runs in the same process.
  auto lock = lifecycle::acquireInstanceLock(lifecycle::kInstanceLockName);
  ASSERT_OK(lock);
  Report r = RunStatus(world_, {});
  EXPECT_EQ(r.code, 0);
  std::string want = EmptyReport();
  // Swaps the one line in the unexpanded text; all else must read as it does without a watcher.
  want.replace(want.find(kNotRunning), kNotRunning.size(), "  Status:        läuft\n");
  EXPECT_EQ(r.out, world_.expand(want));
  ASSERT_OK((*lock)->Release());
  // With the lock released and nothing else changed, the warning has to return, so it is the lock
  // that decides and no trace of the earlier run.
  EXPECT_EQ(RunStatus(world_, {}).out, world_.expand(EmptyReport()));
}

// The built program: the report on standard output, the exit codes of a
// report, of a broken state file, of help and of a flag error.
TEST_F(StatusTest, Program) {
  // Passes on the fixture's environment, so that the child looks for the instance lock in the same
  // isolated place as this process.
  auto run = [&](const std::vector<std::string>& args) {
    return testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"), args, {},
                                    isolation_.childEnvironment());
  };
  // Common flags before and after the word alike.
  for (const auto& args : {std::vector<std::string>{"status", "--config", world_.configPath()},
                           std::vector<std::string>{"--config", world_.configPath(), "STATUS"}}) {
    // The second command line also writes the command word in capitals, which must make no
    // difference.
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    testing_util::ProgramResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, world_.expand(EmptyReport()));
    EXPECT_EQ(r.err, "");
  }

  // Valid JSON of the wrong kind, where the case in Reports has a syntax error. Both must lead to
  // exit code 1.
  world_.state("[]");
  testing_util::ProgramResult broken = run({"status", "--config", world_.configPath()});
  EXPECT_EQ(broken.exitCode, 1);
  // Compares just the end of the output, since the blocks before it are covered elsewhere; the
  // error must be the last thing printed.
  EXPECT_TRUE(
      broken.out.ends_with(world_.expand("\nUpload-Status:\n  FEHLER beim Lesen von state.json: parse state <state>: "
                                         "cannot unmarshal array into object\n")))
      << broken.out;

  // Asking for help counts as success, but the usage text goes to the error stream, so standard
  // output stays empty for whoever reads a report from it.
  testing_util::ProgramResult help = run({"status", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_THAT(help.err, ::testing::HasSubstr("Usage of status:"));

  // A flag that status does not accept ends with 2, distinct from the 1 of a broken state file,
  // and before any part of the report is printed.
  testing_util::ProgramResult bad = run({"status", "--once"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, ::testing::HasSubstr("once"));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The main folder with the same account in two versions, and an extra root
// that is missing: each root with its accounts and their versions, the
// missing one with its error; the retail file finds the entry written while
// its version folder alone was configured.
TEST_F(StatusTest, SeveralRootsListEachWithItsAccounts) {
  const fs::path main = base::PathFromUTF8(world_.root());
  // Both files belong to an account named "A", so the version is what tells the two lines apart in
  // the report.
  const std::string retail =
      base::PathToUTF8(main / "_retail_" / "WTF" / "Account" / "A" / "SavedVariables" / "AmberVale.lua");
  const std::string classic =
      base::PathToUTF8(main / "_classic_" / "WTF" / "Account" / "A" / "SavedVariables" / "AmberVale.lua");
  WriteFile(base::PathFromUTF8(retail), AccountLua(SV{.marker = "00000000000000b1"}));
  WriteFile(base::PathFromUTF8(classic), AccountLua(SV{.marker = "00000000000000c1"}));
  // The folder is never created, so listing this root has to fail while the main root is still
  // reported in full.
  const std::string missing = world_.file("D");
  // Single quotes make this a literal string in TOML, in which the backslashes of a Windows path
  // need no escaping.
  world_.configWithRoot(fmt::format("extra_wow_roots = ['{}']\n", missing));
  // The entry's key is the bare account name without a version, and its sv_path names the retail
  // file. The stored hash equals the marker written to that file above.
  world_.state(fmt::format(R"({{"version": 1, "accounts": {{"a": {{"account": "A", "sv_path": {}, "has_uploaded": true,
      "upload_state": {{"last_marker": {{"timestamp": 1765689600, "content_hash": "00000000000000b1"}}}}}}}}}})",
                           testing_util::Q(retail)));
  Report r = RunStatus(world_, {});
  // A root that cannot be read is noted in the list and does not turn the exit code into a
  // failure.
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out,
              ::testing::HasSubstr(world_.expand("  WoW-Root:      <root>\n  Weiterer Root: " + missing + "\n")));
  // Cuts out the file list, from its heading up to the upload block, so that the pattern below has
  // to match the list completely and in order without describing the rest of the report.
  const size_t from = r.out.find("\nErkannte SavedVariables:\n");
  const size_t to = r.out.find("\nUpload-Status:\n");
  ASSERT_NE(from, std::string::npos);
  // With two roots each gets a heading line and its accounts are indented by four spaces, where a
  // single root has none and uses two. Classic stands before Retail. The "<*>" covers the rest of
  // the path and the system's error message, which differs between platforms.
  EXPECT_THAT(r.out.substr(from, to - from), testing_util::GlobMatches("\nErkannte SavedVariables:\n"
                                                                       "  " +
                                                                       world_.root() +
                                                                       ":\n"
                                                                       "    - A (Classic): " +
                                                                       classic +
                                                                       " (ungesendete Änderungen: nein)\n"
                                                                       "    - A (Retail): " +
                                                                       retail +
                                                                       " (ungesendete Änderungen: nein)\n"
                                                                       "  " +
                                                                       missing +
                                                                       ":\n"
                                                                       "    (nicht lesbar: read " +
                                                                       missing + "<*>)\n"));
}

}  // namespace
}  // namespace app
