// The run command end to end: the built programs (the console program and the
// background build) in real temporary directories, uploading to the local
// service on loopback and stopped by real signals. Each test has its own
// configuration directory, WoW folder and place for the single-instance lock,
// so tests running side by side, and a watcher the developer runs, never
// meet. One test calls cmdRun in this
// process to see how an exception on the poll task ends the command. The
// last one scripts the local service's answers (its control endpoint) to see
// what the log makes of answers that are huge or do not decode.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/ambervale-watcher/commands.h"
#include "internal/api/client.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/lifecycle/instance.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/testing/account_file.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/faults.h"
#include "internal/testing/instance_isolation.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/sv.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_util::Glob;
using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;
using testing_util::RecordLines;
using testing_util::WithoutTime;

using testing_util::kNothingListens;
constexpr std::string_view kCouplingCode = "RUN-TEST-1";

// One watcher's files: config.toml, device.key, state.json and watcher.log
// side by side, a WoW folder without accounts, and a place of its own for the
// single-instance lock (for this process and the programs it starts).
struct Home {
  Home() { fs::create_directories(fs::path(wow()) / "WTF" / "Account"); }
  std::string config() const { return dir.Join("config.toml"); }
  std::string key() const { return dir.Join("device.key"); }
  std::string state() const { return dir.Join("state.json"); }
  std::string log() const { return dir.Join("watcher.log"); }
  std::string wow() const { return dir.Join("wow"); }
  const std::vector<std::string>& env() const { return isolation.childEnvironment(); }

  // Puts the account file of `account` in place.
  void addAccount(std::string_view account) const {
    testing_util::WriteFile(fs::path(wow()) / "WTF" / "Account" / account / "SavedVariables" / "AmberVale.lua",
                            testing_util::kAccountFile);
  }
  // The arguments of `run` for this home: its config path (so the key,
  // state and log paths default to this directory), its WoW folder and a
  // server, then `extra`.
  std::vector<std::string> args(std::string_view server, std::vector<std::string> extra = {}) const {
    std::vector<std::string> out = {"run", "--config", config(), "--wow-root", wow(), "--server", std::string(server)};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  testing_util::TempDir dir;
  testing_util::ScopedInstanceIsolation isolation;
};

// The record that ends every run after the logger is set up.
std::string Exiting(int code, std::string_view reason) {
  return Rec("INFO", "watcher exiting", {{"exit_code", std::to_string(code)}, {"reason", Q(reason)}});
}

// The records of `records` whose message is one of `messages`, in order.
std::vector<std::string> Only(const std::vector<std::string>& records, const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    for (const std::string& m : messages) {
      if (r.find(R"("msg":)" + Q(m)) != std::string::npos) out.push_back(r);
    }
  }
  return out;
}

// The local service, started once for these tests with a one-time coupling
// code, and the identity coupled with it.
class RunCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path program = testing_util::BuiltProgram("ambervale-devservice");
    auto started = base::ChildProcess::Start(
        program.string(), {"--listen", "127.0.0.1:0", "--code", std::string(kCouplingCode), "--quiet"});
    ASSERT_OK(started);
    service_ = std::move(*started).release();
    auto url = service_->WaitForLine("listening on ");
    ASSERT_OK(url);
    url_ = new std::string(*url);
    auto identity = localfiles::GenerateIdentity();
    ASSERT_OK(identity);
    auto answer = api::NewAPIClient(*url_)->Couple(base::Context::Background(), std::string(kCouplingCode),
                                                   identity->PublicKey, "PC");
    ASSERT_OK(answer);
    identity->DeviceID = answer->DeviceID;
    coupled_ = new localfiles::DeviceIdentity(*identity);
  }
  static void TearDownTestSuite() {
    if (service_ != nullptr) {
      auto code = service_->Stop(SIGTERM);
      EXPECT_OK(code);
      if (code) {
        EXPECT_EQ(*code, 0);
      }
    }
    delete service_;
    delete url_;
    delete coupled_;
    service_ = nullptr;
    url_ = nullptr;
    coupled_ = nullptr;
  }
  void SetUp() override {
    if (coupled_ == nullptr) GTEST_SKIP() << "the local service did not start";
  }

  static std::string url() { return *url_; }
  static void Couple(const Home& home) { ASSERT_OK(localfiles::SaveIdentity(home.key(), *coupled_)); }

  // Runs a built program (the console program by default) to its end.
  static testing_util::ProgramResult Run(const Home& home, const std::vector<std::string>& args,
                                         std::string_view program = "ambervale-watcher") {
    return testing_util::RunProgram(testing_util::BuiltProgram(program), args, {}, home.env());
  }
  // Starts the console program and waits until its runner has started.
  static std::unique_ptr<base::ChildProcess> Start(const Home& home, const std::vector<std::string>& args) {
    auto child = base::ChildProcess::Start(testing_util::BuiltProgram("ambervale-watcher").string(), args, home.env());
    EXPECT_OK(child);
    if (!child) return nullptr;
    base::Status started = testing_util::WaitForRecord(**child, "watcher started");
    EXPECT_OK(started);
    return started ? std::move(*child) : nullptr;
  }

  static base::ChildProcess* service_;
  static std::string* url_;
  static localfiles::DeviceIdentity* coupled_;
};

base::ChildProcess* RunCommandTest::service_ = nullptr;
std::string* RunCommandTest::url_ = nullptr;
localfiles::DeviceIdentity* RunCommandTest::coupled_ = nullptr;

TEST_F(RunCommandTest, OncePollsEveryAccountAndExitsWithZero) {
  struct Case {
    std::string name;
    std::string server;  // empty: the local service
    std::string record;
    bool stateWritten;
  } cases[] = {
      {"accepted", "",
       Rec("INFO", "events upload accepted",
           {{"account", Q("Main")}, {"upload_id", "<*>"}, {"events_sent", "1"}, {"skipped_unresolved", "0<*>"}}),
       true},
      {"nothing listens", std::string(kNothingListens),
       Rec("WARN", "upload failed due to network error (state unchanged)",
           {{"account", Q("Main")}, {"type", Q("events")}, {"error", Q("upload request failed: <*>")}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Couple(home);
    home.addAccount("Main");
    testing_util::ProgramResult r = Run(home, home.args(c.server.empty() ? url() : c.server, {"--once"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> records = RecordLines(r.out);
    EXPECT_THAT(records, Contains(GlobMatches(c.record)));
    EXPECT_THAT(Only(records, {"watcher started", "watcher stopped cleanly"}), IsEmpty());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
    EXPECT_EQ(fs::exists(home.state()), c.stateWritten);
    EXPECT_FALSE(fs::exists(home.log()));  // the console program logs to the file only with --log
  }
}

// A PC whose clock is an hour behind the service's: the service refuses the
// first upload for its timestamp, the watcher says once in the log that the
// clock is off, signs with the service's time and the upload goes through.
TEST_F(RunCommandTest, ClockAnHourBehindTheServiceCostsOneRefusal) {
  auto started = base::ChildProcess::Start(
      testing_util::BuiltProgram("ambervale-devservice").string(),
      {"--listen", "127.0.0.1:0", "--code", "CLOCK-1", "--clock-offset", "1h", "--control", "--quiet"});
  ASSERT_OK(started);
  std::unique_ptr<base::ChildProcess> service = std::move(*started);
  auto url = service->WaitForLine("listening on ");
  ASSERT_OK(url);
  auto identity = localfiles::GenerateIdentity();
  ASSERT_OK(identity);
  auto coupled = api::NewAPIClient(*url)->Couple(base::Context::Background(), "CLOCK-1", identity->PublicKey, "PC");
  ASSERT_OK(coupled);  // coupling is not signed: no timestamp to refuse
  identity->DeviceID = coupled->DeviceID;
  Home home;
  ASSERT_OK(localfiles::SaveIdentity(home.key(), *identity));
  home.addAccount("Main");

  testing_util::ProgramResult r = Run(home, home.args(*url, {"--once"}));
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<std::string> records = RecordLines(r.out);
  const std::string clock = "computer clock differs from the service's, requests are signed with the service's time";
  EXPECT_THAT(Only(records, {clock}), ElementsAre(GlobMatches(Rec("WARN", clock, {{"offset", Q("<*>")}}))));
  EXPECT_THAT(records, Contains(GlobMatches("<*>\"offset\":\"<*>h<*>m<*>s\"<*>")));
  EXPECT_THAT(records, Contains(GlobMatches("<*>events upload accepted<*>")));
  EXPECT_THAT(records, Not(Contains(GlobMatches("<*>rejected by server<*>"))));
  EXPECT_TRUE(fs::exists(home.state()));
  EXPECT_EQ(testing_util::Requests({.url = *url}, "upload"), 2u);  // one refusal, one acceptance

  auto code = service->Stop(SIGTERM);
  EXPECT_OK(code);
}

// A device.key that others may read is made private at the start and the
// log says so, once: the next run finds it private.
TEST_F(RunCommandTest, DeviceKeyReadableByOthersIsRepaired) {
  Home home;
  Couple(home);
  ASSERT_OK(base::Chmod(home.key(), 0644));
  const std::string repaired = "device key permissions repaired";
  testing_util::ProgramResult r = Run(home, home.args(url(), {"--once"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(Only(RecordLines(r.out), {repaired}), ElementsAre(Rec("WARN", repaired, {{"path", Q(home.key())}})));
  EXPECT_EQ(fs::status(home.key()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  r = Run(home, home.args(url(), {"--once"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(Only(RecordLines(r.out), {repaired}), IsEmpty());
  EXPECT_EQ(RecordLines(r.out).back(), Exiting(0, "once_complete"));
}

// What stands at an account's AmberVale.lua and is no file to read: a FIFO
// (whose open would wait for a writer for good), a link to a device without
// end, a sparse file far over the read limit. The one-shot poll and the
// status report finish at once with their record and line, and a watcher
// polling such a path stops on SIGTERM.
TEST_F(RunCommandTest, PathsThatAreNoFilesToReadNeitherHoldNorCrashTheWatcher) {
  const std::string notRegular = "saved variables path is not a regular file, not read (file untouched)";
  const std::string tooLarge = "saved variables file over the read limit, not read (file untouched)";
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string record;
    std::string error;  // the record's error, a glob
    std::string statusLine;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, notRegular,
       "load saved variables after 1 attempt(s): read <path>: open <path>: not a regular file",
       "ungesendete Änderungen: unbekannt (keine gewöhnliche Datei, wird nicht gelesen)"},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, notRegular,
       "load saved variables after 1 attempt(s): read <path>: open <path>: not a regular file",
       "ungesendete Änderungen: unbekannt (keine gewöhnliche Datei, wird nicht gelesen)"},
      {"sparse file of 300 MiB",
       [](const std::string& path) {
         testing_util::WriteFile(path, "");
         fs::resize_file(path, uintmax_t{300} << 20);
       },
       tooLarge,
       "load saved variables after 1 attempt(s): read <path>: size 314572800 of <path>: file larger than the read "
       "limit of 256 MiB",
       "ungesendete Änderungen: unbekannt (Datei größer als 256 MiB, wird nicht gelesen)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Couple(home);
    const fs::path dir = fs::path(home.wow()) / "WTF" / "Account" / "Main" / "SavedVariables";
    fs::create_directories(dir);
    const std::string path = (dir / "AmberVale.lua").string();
    c.make(path);
    const fs::file_type kind = fs::symlink_status(path).type();
    std::string error = c.error;
    for (size_t at; (at = error.find("<path>")) != std::string::npos;) error.replace(at, 6, path);
    const std::string record = Rec("WARN", c.record, {{"account", Q("Main")}, {"path", Q(path)}, {"error", Q(error)}});

    testing_util::ProgramResult once = Run(home, home.args(url(), {"--once"}));
    EXPECT_EQ(once.exitCode, 0);
    EXPECT_EQ(once.err, "");
    const std::vector<std::string> records = RecordLines(once.out);
    EXPECT_THAT(records, Contains(record));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "once_complete"));

    testing_util::ProgramResult status = Run(home, {"status", "--config", home.config(), "--wow-root", home.wow()});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_THAT(status.out, ::testing::HasSubstr("  - Main: " + path + " (" + c.statusLine + ")\n"));

    auto watcher = Start(home, home.args(url(), {"--log", home.log(), "--interval", "1s"}));
    ASSERT_NE(watcher, nullptr);
    ASSERT_OK(testing_util::WaitForRecord(*watcher, c.record));
    auto code = watcher->Stop(SIGTERM);
    ASSERT_OK(code);
    EXPECT_EQ(*code, 0);
    const std::vector<std::string> logged = RecordLines(testing_util::ReadFile(home.log()));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), Exiting(0, "signal"));
    // Left as it was.
    EXPECT_EQ(fs::symlink_status(path).type(), kind);
  }
}

// An account's AmberVale.lua that is a symbolic link to the game's file
// elsewhere: the service's name gaps go into that file, which keeps its
// mode, and the link stays a link.
TEST_F(RunCommandTest, NameGapsGoThroughALinkIntoTheFileItNames) {
  Home home;
  Couple(home);
  constexpr uint32_t kItem = 424242;  // an item no other test names
  const fs::path elsewhere = fs::path(home.dir.Join("elsewhere"));
  fs::create_directories(elsewhere);
  const fs::path target = elsewhere / "AmberVale.lua";
  testing_util::WriteFile(target, testing_util::AccountLua({.events = {{.item = kItem, .hash = "4242424242424242"}}}));
  fs::permissions(target, fs::perms(0644));
  const fs::path dir = fs::path(home.wow()) / "WTF" / "Account" / "Main" / "SavedVariables";
  fs::create_directories(dir);
  const fs::path link = dir / "AmberVale.lua";
  fs::create_symlink(target, link);

  testing_util::ProgramResult r = Run(home, home.args(url(), {"--once"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> records = RecordLines(r.out);
  // The device's earlier uploads (of the other tests) may have left gaps of their own.
  EXPECT_THAT(
      records,
      Contains(GlobMatches(Rec("INFO", "updated item_name_gaps in SavedVariables",
                               {{"account", Q("Main")}, {"path", Q(link.string())}, {"pending_gaps", "<*>"}}))));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "once_complete"));

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  auto written = watcherclient::ParseSavedVariables(testing_util::ReadFile(target));
  ASSERT_OK(written);
  EXPECT_THAT(written->ItemNameGaps, Contains(kItem));
  EXPECT_THAT(testing_util::ListDir(dir), ElementsAre("AmberVale.lua"));
  EXPECT_THAT(testing_util::ListDir(elsewhere), ElementsAre("AmberVale.lua"));
}

TEST_F(RunCommandTest, ShutdownSignalsStopTheWatcherInOrder) {
  struct Case {
    int signal;
    std::string name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Couple(home);
    auto watcher = Start(home, home.args(url(), {"--log", home.log(), "--interval", "1h"}));
    ASSERT_NE(watcher, nullptr);
    auto code = watcher->Stop(c.signal);
    ASSERT_OK(code);
    EXPECT_EQ(*code, 0);
    const std::vector<std::string> records = RecordLines(testing_util::ReadFile(home.log()));
    EXPECT_THAT(Only(records, {"received shutdown signal", "watcher stopped cleanly", "watcher exiting"}),
                ElementsAre(Rec("WARN", "received shutdown signal", {{"signal", Q(c.name)}}),
                            Rec("INFO", "watcher stopped cleanly"), Exiting(0, "signal")));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "signal"));
  }
}

TEST_F(RunCommandTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  Home home;
  Couple(home);
  auto first = Start(home, home.args(url(), {"--log", home.log(), "--interval", "1h"}));
  ASSERT_NE(first, nullptr);

  // The second one stops before it reads any file: its configuration does
  // not parse and its log file is not created.
  const std::string config = home.dir.Join("second/config.toml");
  const std::string log = home.dir.Join("second/watcher.log");
  testing_util::WriteFile(config, "this is no TOML [");
  testing_util::ProgramResult r = Run(home, {"run", "--once", "--config", config, "--log", log});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(RecordLines(r.out), ElementsAre(Rec("ERROR", "another ambervale-watcher instance is already running",
                                                  {{"lock", Q("Local\\AmbervaleWatcher")}})));
  EXPECT_FALSE(fs::exists(log));

  // The first one goes on until it is stopped.
  auto code = first->Stop(SIGTERM);
  ASSERT_OK(code);
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(home.log()));
  EXPECT_THAT(records, Not(Contains(GlobMatches(R"({"level":"ERROR"<*>)"))));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "signal"));
}

TEST_F(RunCommandTest, LockThatCannotBeCreatedEndsTheCommand) {
  Home home;
  Couple(home);
  const std::string missing = home.dir.Join("no such dir");
  testing_util::ProgramResult r = testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"),
                                                           home.args(kNothingListens, {"--once", "--log", home.log()}),
                                                           {}, {"XDG_RUNTIME_DIR=" + missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(RecordLines(r.out), ElementsAre(GlobMatches(Rec("ERROR", "failed to acquire single-instance lock",
                                                              {{"lock", Q("Local\\AmbervaleWatcher")},
                                                               {"error", Q("open lock file " + missing + "/<*>")}}))));
  EXPECT_FALSE(fs::exists(home.log()));
}

TEST_F(RunCommandTest, NewInstanceStartsAfterTheFirstWasKilled) {
  Home home;
  Couple(home);
  auto first = Start(home, home.args(url(), {"--interval", "1h"}));
  ASSERT_NE(first, nullptr);
  auto code = first->Stop(SIGKILL);
  ASSERT_OK(code);
  EXPECT_EQ(*code, 128 + SIGKILL);

  testing_util::ProgramResult r = Run(home, home.args(url(), {"--once"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::vector<std::string> records = RecordLines(r.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
}

// Standard output a pipe whose reader is gone: console logging stops, the
// watcher does not; its file log ends with the exit record.
TEST_F(RunCommandTest, ClosedStandardOutputDoesNotEndTheWatcher) {
  Home home;
  Couple(home);
  std::vector<std::string> args = {"-c", "exec 3>&1; { sleep 0.3; \"$@\"; echo \"exit $?\" >&3; } | true", "sh",
                                   testing_util::BuiltProgram("ambervale-watcher").string()};
  for (const std::string& a : home.args(url(), {"--once", "--log", home.log()})) args.push_back(a);
  testing_util::ProgramResult r = testing_util::RunProgram("/bin/sh", args, {}, home.env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "exit 0\n");
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(home.log()));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
}

TEST_F(RunCommandTest, FlagErrorsEndBeforeAnythingElse) {
  struct Case {
    std::string flag;
    int code;
  } cases[] = {{"-h", 0}, {"--help", 0}, {"--bogus", 2}, {"--once=maybe", 2}, {"--interval", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Home home;
    testing_util::ProgramResult r = Run(home, {"run", "--config", home.config(), c.flag});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");  // no log record, not even the exit record
    EXPECT_THAT(r.err, ::testing::HasSubstr("Genau einen Poll-Durchlauf ausführen und beenden"));
  }
}

TEST_F(RunCommandTest, StartUpFailures) {
  // Each case prepares a home; its expected texts may name the home's paths.
  using Text = std::function<std::string(const Home&)>;
  struct Case {
    std::string name;
    std::function<void(const Home&)> prepare;
    std::vector<std::string> flags;  // after `run --once --config <config>`
    Text record;
    Text stderrText;
    std::string reason;
  };
  auto coupled = [](const Home& h) { Couple(h); };
  const std::vector<std::string> wow = {"--wow-root", "/wow"};
  const Case cases[] = {
      {"config does not parse", [](const Home& h) { testing_util::WriteFile(h.config(), "wow_root = [\n"); }, wow,
       [](const Home& h) {
         return Rec("ERROR", "failed to load configuration",
                    {{"config_path", Q(h.config())}, {"error", Q("parse config " + h.config() + ": <*>")}});
       },
       [](const Home& h) {
         return "Fehler beim Laden der Konfiguration (" + h.config() + "): parse config " + h.config() + ": <*>\n";
       },
       "config_load_failed"},
      {"config cannot be read", [](const Home& h) { fs::create_directories(h.config()); }, wow,
       [](const Home& h) {
         return Rec("ERROR", "failed to load configuration",
                    {{"config_path", Q(h.config())}, {"error", Q("read config " + h.config() + ": <*>")}});
       },
       [](const Home& h) {
         return "Fehler beim Laden der Konfiguration (" + h.config() + "): read config " + h.config() + ": <*>\n";
       },
       "config_load_failed"},
      {"invalid interval",
       coupled,
       {"--wow-root", "/wow", "--interval", "soon"},
       [](const Home&) {
         return Rec("ERROR", "invalid poll_interval configuration",
                    {{"error", Q("invalid poll_interval \"soon\"<*>")}});
       },
       [](const Home&) { return std::string("Ungültige Konfiguration: invalid poll_interval \"soon\"<*>\n"); },
       "invalid_poll_interval"},
      {"auto_update of another value",
       [](const Home& h) {
         Couple(h);
         testing_util::WriteFile(h.config(), "auto_update = \"always\"\n");
       },
       wow,
       [](const Home&) {
         return Rec("ERROR", "invalid auto_update configuration", {{"auto_update", Q("always")}});
       },
       [](const Home&) {
         return std::string(
             "Ungültige Konfiguration: auto_update = \"always\" ist nicht erlaubt; erlaubt sind \"ask\" "
             "(nachfragen) und \"install\" (selbst installieren).\n");
       },
       "invalid_auto_update"},
      {"update_url over plain http",
       [](const Home& h) {
         Couple(h);
         testing_util::WriteFile(h.config(), "update_url = \"http://updates.example/feed.json\"\n");
       },
       wow,
       [](const Home&) {
         return Rec("ERROR", "update_url is not an https url", {{"update_url", Q("http://updates.example/feed.json")}});
       },
       [](const Home&) {
         return std::string(
             "Ungültige Konfiguration: update_url \"http://updates.example/feed.json\" ist keine https-Adresse. "
             "Leer gelassen schaltet es die Suche nach Updates ab.\n");
       },
       "invalid_update_url"},
      {"no wow_root",
       coupled,
       {"--wow-root", " "},
       [](const Home& h) {
         return Rec("ERROR", "wow_root is not configured", {{"config_path", Q(h.config())}});
       },
       [](const Home& h) {
         return "Kein WoW-Pfad konfiguriert. Setze `wow_root` in " + h.config() + " oder übergib --wow-root <pfad>.\n";
       },
       "missing_wow_root"},
      {"plain http to a remote host",
       coupled,
       {"--wow-root", "/wow", "--server", "http://192.0.2.1:8080/"},
       [](const Home&) {
         return Rec("ERROR", "server_url uses plain http to a host that is not loopback",
                    {{"server_url", Q("http://192.0.2.1:8080")}});
       },
       [](const Home&) {
         return std::string(
             "Unsichere Server-Adresse \"http://192.0.2.1:8080\": unverschlüsseltes http ist nur für Adressen "
             "dieses PCs (127.x.x.x, [::1], localhost) erlaubt. Bitte eine https-Adresse verwenden.\n");
       },
       "plain_http_server"},
      {"key does not parse", [](const Home& h) { testing_util::WriteFile(h.key(), "{"); }, wow,
       [](const Home& h) {
         return Rec("ERROR", "failed to load device key", {{"key_path", Q(h.key())}, {"error", "<*>"}});
       },
       [](const Home& h) { return "Fehler beim Laden der Schlüsseldatei (" + h.key() + "): <*>\n"; },
       "key_load_failed"},
      {"no key file", [](const Home&) {}, wow,
       [](const Home& h) {
         return Rec("ERROR", "device is not coupled", {{"key_path", Q(h.key())}});
       },
       [](const Home& h) {
         return "Gerät ist noch nicht gekoppelt (" + h.key() +
                "). Bitte zuerst `ambervale-watcher couple` ausführen.\n";
       },
       "device_not_coupled"},
      {"key without device ID",
       [](const Home& h) {
         auto identity = localfiles::GenerateIdentity();
         ASSERT_OK(identity);
         ASSERT_OK(localfiles::SaveIdentity(h.key(), *identity));
       },
       wow,
       [](const Home& h) {
         return Rec("ERROR", "device is not coupled", {{"key_path", Q(h.key())}});
       },
       [](const Home& h) {
         return "Gerät ist noch nicht gekoppelt (" + h.key() +
                "). Bitte zuerst `ambervale-watcher couple` ausführen.\n";
       },
       "device_not_coupled"},
      {"state does not parse",
       [](const Home& h) {
         Couple(h);
         testing_util::WriteFile(h.state(), "{");
       },
       wow,
       [](const Home& h) {
         return Rec("ERROR", "failed to load state file",
                    {{"state_path", Q(h.state())}, {"error", Q("parse state " + h.state() + ": <*>")}});
       },
       [](const Home& h) {
         return "Fehler beim Laden der State-Datei (" + h.state() + "): parse state " + h.state() + ": <*>\n";
       },
       "state_load_failed"},
      {"state of another version",
       [](const Home& h) {
         Couple(h);
         testing_util::WriteFile(h.state(), R"({"version": 2, "accounts": {}})");
       },
       wow,
       [](const Home& h) {
         return Rec("ERROR", "failed to load state file",
                    {{"state_path", Q(h.state())}, {"error", Q("unsupported state version 2 (want 1)")}});
       },
       [](const Home& h) {
         return "Fehler beim Laden der State-Datei (" + h.state() + "): unsupported state version 2 (want 1)\n";
       },
       "state_load_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.prepare(home);
    std::vector<std::string> args = {"run", "--once", "--config", home.config()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testing_util::ProgramResult r = Run(home, args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, GlobMatches(c.stderrText(home)));
    EXPECT_THAT(RecordLines(r.out), ElementsAre(GlobMatches(c.record(home)), Exiting(1, c.reason)));
    EXPECT_FALSE(fs::exists(home.log()));
  }
}

TEST_F(RunCommandTest, WhereTheLogGoes) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> flags;  // "{log}" stands for a log path of the case's own
    bool fileWritten;                // at "{log}" when given, else at the default path
  } cases[] = {
      {"console program", "ambervale-watcher", {}, false},
      {"console program with --log", "ambervale-watcher", {"--log", "{log}"}, true},
      {"console program with --log and --no-log", "ambervale-watcher", {"--log", "{log}", "--no-log"}, false},
      {"background build", "ambervale-watcher-bg", {}, true},
      {"background build with --log", "ambervale-watcher-bg", {"--log", "{log}"}, true},
      {"background build with --no-log", "ambervale-watcher-bg", {"--no-log"}, false},
      {"background build with --no-log and --log", "ambervale-watcher-bg", {"--no-log", "--log", "{log}"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Couple(home);
    const std::string custom = home.dir.Join("logs/custom.log");
    std::vector<std::string> flags = {"--once"};
    bool customPath = false;
    for (const std::string& f : c.flags) {
      customPath |= f == "{log}";
      flags.push_back(f == "{log}" ? custom : f);
    }
    testing_util::ProgramResult r = Run(home, home.args(kNothingListens, flags), c.program);
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> records = RecordLines(r.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
    const std::string log = customPath ? custom : home.log();
    EXPECT_EQ(fs::exists(log), c.fileWritten);
    if (c.fileWritten) {
      EXPECT_EQ(testing_util::ReadFile(log), r.out);  // every record in the file and on standard output
    }
    if (customPath) {
      EXPECT_FALSE(fs::exists(home.log()));
    }
  }
}

TEST_F(RunCommandTest, LogDirectoryThatCannotBeCreatedFallsBackToTheConsole) {
  Home home;
  Couple(home);
  testing_util::WriteFile(home.dir.Join("blocked"), "a file, not a directory");
  const std::string log = home.dir.Join("blocked/logs/watcher.log");
  testing_util::ProgramResult r = Run(home, home.args(kNothingListens, {"--once", "--log", log}));
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<std::string> records = RecordLines(r.out);
  ASSERT_FALSE(records.empty());
  EXPECT_THAT(records.front(), GlobMatches(Rec("WARN", "failed to open rotating log file, falling back to stdout",
                                               {{"log_path", Q(log)}, {"error", "<*>"}})));
  EXPECT_THAT(Only(records, {"failed to open rotating log file, falling back to stdout"}), ::testing::SizeIs(1));
  EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
}

TEST_F(RunCommandTest, LogFileOverTheLimitIsRotatedOnTheFirstRecord) {
  Home home;
  Couple(home);
  const std::string old = std::string(5 * 1024 * 1024, 'x') + "\n";
  testing_util::WriteFile(home.log(), old);
  testing_util::ProgramResult r = Run(home, home.args(kNothingListens, {"--once", "--log", home.log()}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing_util::ReadFile(home.log() + ".1"), old);
  EXPECT_EQ(testing_util::ReadFile(home.log()), r.out);
  EXPECT_FALSE(fs::exists(home.log() + ".2"));
}

// The log's disk full: the watcher polls all the same, its records reach
// the console, and the log file keeps only whole records.
TEST_F(RunCommandTest, LogOnAFullDiskStillPolls) {
  auto disk = testing_util::SmallDisk::Mount(1 << 20);
  SKIP_IF_FAULT_UNAVAILABLE(disk);
  ASSERT_OK(disk);
  Home home;
  Couple(home);
  home.addAccount("Main");
  const std::string log = (*disk)->Join("logs/watcher.log");
  // The log's last page (4 KiB) has room for a part of a record, if any.
  const std::string before = Rec("INFO", "from before", {{"pad", Q(std::string(3950, 'x'))}}) + "\n";
  testing_util::WriteFile(log, before);
  ASSERT_OK((*disk)->Fill());

  testing_util::ProgramResult r = Run(home, home.args(url(), {"--once", "--log", log}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> records = RecordLines(r.out);
  EXPECT_THAT(Only(records, {"events upload accepted"}), ::testing::SizeIs(1));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
  EXPECT_TRUE(fs::exists(home.state()));
  const std::string kept = testing_util::ReadFile(log);
  // Whole records only, each as on the console.
  ASSERT_TRUE(kept.starts_with(before));
  ASSERT_TRUE(kept.ends_with("\n"));
  const std::vector<std::string> logged = RecordLines(kept.substr(before.size()));
  EXPECT_LT(logged.size(), records.size());
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], records[i]);
  EXPECT_THAT(testing_util::AtomicTempFiles(home.dir.path()), IsEmpty());
}

TEST_F(RunCommandTest, VerboseAddsDebugRecords) {
  struct Case {
    std::vector<std::string> flags;
    bool debug;
  } cases[] = {{{"--once"}, false}, {{"--once", "--verbose"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug ? "verbose" : "not verbose");
    Home home;
    Couple(home);
    testing_util::ProgramResult r = Run(home, home.args(kNothingListens, c.flags));
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> records = RecordLines(r.out);
    const bool anyDebug =
        std::ranges::any_of(records, [](const std::string& r) { return r.starts_with(R"({"level":"DEBUG")"); });
    EXPECT_EQ(anyDebug, c.debug);
    EXPECT_EQ(c.debug, std::ranges::count(
                           records, Rec("DEBUG", "no AmberVale.lua files found", {{"wow_root", Q(home.wow())}})) == 1);
  }
}

// A transport that throws: an unexpected failure deep in the poll task.
class ThrowingHTTPClient : public api::HTTPClient {
 public:
  [[nodiscard]] base::Result<api::HTTPResponse> Post(const base::Context&, const api::HTTPRequest&, size_t) override {
    throw std::runtime_error("transport exploded");
  }
};

TEST_F(RunCommandTest, ExceptionOnThePollTaskEndsTheCommandInOrder) {
  Home home;
  Couple(home);
  home.addAccount("Main");
  std::ostringstream out;
  std::ostringstream err;
  commonFlags flags;
  flags.logPath = home.log();
  const int code = cmdRun({"--once", "--config", home.config(), "--wow-root", home.wow(), "--server", url()}, out, err,
                          flags, std::make_shared<ThrowingHTTPClient>());
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.str(), "");
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(home.log()));
  ASSERT_GE(records.size(), 2u);
  EXPECT_THAT(records[records.size() - 2],
              GlobMatches(Rec(
                  "ERROR", "watcher panicked",
                  {{"panic", Q("transport exploded")}, {"stack", Q("no stack trace; thrown as std::runtime_error")}})));
  EXPECT_THAT(records[records.size() - 2], Not(::testing::HasSubstr(R"("stack":"")")));
  EXPECT_EQ(records.back(), Exiting(2, "panic"));
  EXPECT_EQ(testing_util::ReadFile(home.log()), out.str());

  // The lock is free again.
  auto lock = lifecycle::acquireInstanceLock(lifecycle::kInstanceLockName);
  EXPECT_OK(lock);
}

// ---------------------------------------------------------------------------
// Answers that do not decode, that fill the size limit or that refuse at
// length, scripted on the local service's control endpoint: the running
// watcher logs each as one short record, no line of its log comes near the
// logger's limit, and it goes on until it is stopped.

class RunAnswersTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete coupled_;
    coupled_ = nullptr;
  }
  void SetUp() override {
    const testing_util::Endpoints* endpoints = testing_util::RequireShared();
    if (endpoints == nullptr) return;
    service_ = endpoints->http;
    if (coupled_ == nullptr) {
      const std::string code = testing_util::IssueCode(service_);
      ASSERT_FALSE(code.empty());
      auto identity = localfiles::GenerateIdentity();
      ASSERT_OK(identity);
      auto answer =
          api::NewAPIClient(service_.url)->Couple(base::Context::Background(), code, identity->PublicKey, "PC");
      ASSERT_OK(answer);
      identity->DeviceID = answer->DeviceID;
      coupled_ = new localfiles::DeviceIdentity(*identity);
    }
  }

  testing_util::Endpoint service_;
  static localfiles::DeviceIdentity* coupled_;
};

localfiles::DeviceIdentity* RunAnswersTest::coupled_ = nullptr;

// The log file's lines, as written (with their time).
std::vector<std::string> RawLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RunAnswersTest, LargeOrBrokenAnswersAreLoggedShort) {
  // A record that quotes an answer holds an excerpt of it: a few hundred
  // bytes, where the whole answer would take megabytes.
  constexpr size_t kShortRecord = 2048;
  constexpr size_t kMiB = 1048576;
  // Small JSON values, `bytes` of them and more: an error answer that a
  // decoder of the whole would keep many times over.
  const auto smallValues = [](std::string_view head, size_t bytes) {
    std::string body(head);
    body += "\"pad\":[0";
    while (body.size() < bytes) body += ",0";
    return body + "]}";
  };
  // An unfinished string to the end of the answer: the decoder's last-read
  // text is the whole answer.
  const auto unfinished = [](std::string_view head, size_t bytes) {
    std::string body(head);
    body.resize(bytes, 'x');
    return body;
  };
  struct Case {
    std::string name;
    base::Json answer;  // /_control/next
    // The one record the answer leads to.
    std::string level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool transient;  // tried again after the transient backoff
  };
  // A refusal's reason of 900 KiB: its excerpt goes into the record.
  const std::string hugeReason(900 * 1024, 'x');
  const std::string account = Q("Main");
  const std::string events = Q("events");
  const Case cases[] = {
      {"upload answer of 1 MiB that breaks off at the end",
       {{"endpoint", "upload"}, {"status", 200}, {"body", unfinished(R"({"accepted":true,"upload_id":")", kMiB)}},
       "WARN",
       "upload failed due to network error (state unchanged)",
       {{"account", account}, {"type", events}, {"error", Q("decode upload response: <*>")}},
       true},
      {"upload answer cut at its limit",
       {{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":")"}, {"fault", "endless"}},
       "WARN",
       "upload failed due to network error (state unchanged)",
       {{"account", account}, {"type", events}, {"error", Q("decode upload response: <*>")}},
       true},
      {"upload refused with 8 MiB of small values",
       {{"endpoint", "upload"}, {"status", 500}, {"body", smallValues(R"({"error":"overloaded",)", 8 * kMiB)}},
       "WARN",
       "upload failed with retryable server error (state unchanged)",
       {{"account", account}, {"type", events}, {"status", "500"}, {"reason", Q("")}},
       true},
      {"upload refused with a reason of 900 KiB",
       {{"endpoint", "upload"}, {"status", 400}, {"body", R"({"reject_reason":")" + hugeReason + "\"}"}},
       "ERROR",
       "upload rejected by server (state unchanged)",
       {{"account", account}, {"type", events}, {"status", "400"}, {"reason", Q(base::Excerpt(hugeReason))}},
       false},
      {"market answer cut at the 64 MiB limit",
       {{"endpoint", "market"}, {"status", 200}, {"body", R"({"houses":[)"}, {"fault", "endless"}},
       "ERROR",
       "market answer too large, next try after the market interval (file untouched)",
       {{"error", Q("market response of 67108864 bytes: answer reaches the size limit")}},
       false},
      {"market answer of 1 MiB that breaks off at the end",
       {{"endpoint", "market"}, {"status", 200}, {"body", unfinished(R"({"houses":[{"house_id":")", kMiB)}},
       "WARN",
       "market fetch failed due to network error (file untouched)",
       {{"error", Q("decode market response: <*>")}},
       true},
      {"market refused with 8 MiB of small values",
       {{"endpoint", "market"}, {"status", 503}, {"body", smallValues(R"({"error":"maintenance",)", 8 * kMiB)}},
       "WARN",
       "market fetch failed with retryable server error (file untouched)",
       {{"status", "503"}, {"reason", Q("")}},
       true},
      {"market refused with a reason of 900 KiB",
       {{"endpoint", "market"}, {"status", 403}, {"body", R"({"error":")" + hugeReason + "\"}"}},
       "ERROR",
       "market fetch rejected by server (file untouched)",
       {{"status", "403"}, {"reason", Q(base::Excerpt(hugeReason))}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = Rec(c.level, c.msg, c.attrs);
    const std::string endpoint = c.answer.value("endpoint", "");
    testing_util::Control(service_, "reset");
    testing_util::Control(service_, "next", c.answer.dump());
    const uint64_t requestsBefore = testing_util::Requests(service_, endpoint);
    Home home;
    ASSERT_OK(localfiles::SaveIdentity(home.key(), *coupled_));
    // An account file gives the poll something to upload; the market is
    // fetched at the start either way.
    if (endpoint == "upload") home.addAccount("Main");

    auto child =
        base::ChildProcess::Start(testing_util::BuiltProgram("ambervale-watcher").string(),
                                  home.args(service_.url, {"--log", home.log(), "--interval", "1h"}), home.env());
    ASSERT_OK(child);
    ASSERT_OK(testing_util::WaitForRecord(**child, c.msg));
    auto code = (*child)->Stop(SIGTERM);
    ASSERT_OK(code);
    EXPECT_EQ(*code, 0);

    const std::string log = testing_util::ReadFile(home.log());
    const std::vector<std::string> records = RecordLines(log);
    EXPECT_THAT(records, Contains(GlobMatches(record)));
    for (const std::string& line : RawLines(log)) {
      EXPECT_LE(line.size() + 1, base::kMaxLogRecordBytes) << line.substr(0, 400);
      if (Glob(WithoutTime(line), record)) {
        EXPECT_LE(line.size(), kShortRecord) << line.substr(0, 400);
      }
    }
    // Short at their source: no record needed the logger's cut, and the
    // log's history is still there.
    EXPECT_THAT(log, Not(::testing::HasSubstr("log_record_cut")));
    EXPECT_LT(log.size(), 64u * 1024);
    EXPECT_FALSE(fs::exists(home.log() + ".1"));
    const uint64_t requests = testing_util::Requests(service_, endpoint) - requestsBefore;
    EXPECT_GE(requests, 1u);
    if (!c.transient) {
      // Taken once: the next try waits for the interval, not the backoff.
      EXPECT_EQ(requests, 1u);
      EXPECT_THAT(
          Only(records, {"market fetch transient error, backing off", "transient error in poll cycle, backing off"}),
          IsEmpty());
    }
    // Still running when stopped, and stopped in order.
    EXPECT_THAT(Only(records, {"received shutdown signal", "watcher stopped cleanly"}),
                ElementsAre(Rec("WARN", "received shutdown signal", {{"signal", Q("terminated")}}),
                            Rec("INFO", "watcher stopped cleanly")));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "signal"));
  }
}

}  // namespace
}  // namespace app
