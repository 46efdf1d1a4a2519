// The console program in a console window, as a player sees it: what its
// commands write is read back from the console's screen, where German text
// must show whole characters however the program cut it into writes.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/testing/account_file.h"
#include "internal/testing/console_screen_windows.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// What a console shows for bytes it could not put together.
constexpr const char* kReplacement = "\xef\xbf\xbd";

// A watcher's files in a folder with an umlaut in its name, and a WoW folder
// with one account whose events are not uploaded yet. Nothing is coupled.
struct Home {
  Home() {
    testing_util::WriteFile(
        fs::path(base::PathFromUTF8(wow())) / "WTF" / "Account" / "Main" / "SavedVariables" / "AmberVale.lua",
        testing_util::kAccountFile);
  }
  std::string join(const std::string& name) const { return dir.Join("J\xc3\xbcrgen") + "\\" + name; }
  std::string config() const { return join("config.toml"); }
  std::string wow() const { return join("wow"); }

  testing_util::TempDir dir;
};

testing_util::ProgramResult InConsole(const std::vector<std::string>& args, std::string_view typed = {}) {
  return testing_util::RunInConsoleWindow(testing_util::BuiltProgram("ambervale-watcher"), args, typed);
}

TEST(ConsoleWindowTest, StatusShowsUmlauts) {
  Home home;
  testing_util::ProgramResult r = InConsole({"status", "--config", home.config(), "--wow-root", home.wow()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_THAT(r.out, AllOf(HasSubstr("  WARNUNG:       Prozess l\xc3\xa4uft nicht"), HasSubstr("\nGer\xc3\xa4t:\n"),
                           HasSubstr("J\xc3\xbcrgen\\wow\\WTF\\Account\\Main\\SavedVariables\\AmberVale.lua "
                                     "(ungesendete \xc3\x84nderungen: ja (Events))\n"),
                           Not(HasSubstr(kReplacement))));
}

// The prompts show whole before the program reads, and what is typed is
// read as typed: the coupling then fails, as no service answers.
TEST(ConsoleWindowTest, CouplePromptsAndTypedNameShowUmlauts) {
  Home home;
  testing_util::ProgramResult r = InConsole({"couple", "--config", home.config(), "--server", "http://127.0.0.1:9"},
                                            "ABCD-2345\nJ\xc3\xbcrgens PC\n");
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Kopplungscode aus deinem Ambervale-Konto eingeben: ABCD-2345\n"),
                           HasSubstr("Ger\xc3\xa4tename ["), HasSubstr("]: J\xc3\xbcrgens PC\n"),
                           HasSubstr("Kopplung fehlgeschlagen"), Not(HasSubstr(kReplacement))));
}

// A start that fails tells the player in German on standard error and logs
// its record (JSON, the path as it is) to the console.
TEST(ConsoleWindowTest, RunStartFailureShowsUmlauts) {
  Home home;
  testing_util::ProgramResult r = InConsole({"run", "--config", home.config(), "--wow-root", home.wow()});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Ger\xc3\xa4t ist noch nicht gekoppelt ("),
                           HasSubstr("J\xc3\xbcrgen\\device.key). Bitte zuerst `ambervale-watcher couple` "
                                     "ausf\xc3\xbchren.\n"),
                           HasSubstr(R"("msg":"device is not coupled")"), HasSubstr("J\xc3\xbcrgen\\\\device.key\""),
                           Not(HasSubstr(kReplacement))));
}

}  // namespace
}  // namespace app
