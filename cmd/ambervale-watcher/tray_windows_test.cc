// The background program's icon end to end: the built program with a
// notification area to put its icon in, its menu's commands sent to its
// window as the menu sends them, the shell's messages (a clicked balloon,
// Explorer started anew) sent as the shell sends them. A notification area
// needs a display: under Wine the x11 driver on Xvfb (scripts/test-windows.sh
// runs these tests so, with AMBERVALE_TEST_NOTIFICATION_AREA set); without
// one they are skipped, unless that variable says there must be one.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/ambervale-watcher/watcher_windows_fixture_test.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/instance.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/localfiles/backups.h"
#include "internal/localfiles/key.h"
#include "internal/runner/restore.h"
#include "internal/testing/account_file.h"
#include "internal/testing/console_input_windows.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/release_feed.h"
#include "internal/testing/testing.h"
#include "internal/tray/tray.h"
#include "internal/watcherclient/wowroots.h"

namespace app {
namespace {

using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;
using testing_util::RecordLines;

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls `done` every 50 ms for up to `limit`; true once it holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(50);
  }
  return true;
}

HWND FindTrayWindow() { return FindWindowW(base::Widen(tray::kTrayWindowClass).c_str(), nullptr); }

// Whether the notification area holds the icon of `window`: only an icon
// that is there can be modified.
bool IconShown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = tray::kTrayIconID;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void SendCommand(HWND window, tray::TrayCommand cmd) {
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(static_cast<int>(cmd), 0), 0));
}

// The records of the log that have this message.
std::vector<std::string> RecordsOf(const std::string& log, std::string_view msg) {
  std::vector<std::string> out;
  for (std::string& r : RecordLines(testing_util::ReadFile(base::PathFromUTF8(log)))) {
    if (r.find(R"("msg":)" + Q(msg)) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

class TrayWindowsTest : public WatcherWindowsTest {
 protected:
  void SetUp() override {
    WatcherWindowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
      if (base::LookupEnv("AMBERVALE_TEST_NOTIFICATION_AREA").value_or("").empty()) {
        GTEST_SKIP() << "no notification area (a display is needed)";
      }
      FAIL() << "no notification area, although AMBERVALE_TEST_NOTIFICATION_AREA says there is one";
    }
  }

  // Starts the background program on home's files and waits for its icon.
  std::unique_ptr<base::ChildProcess> StartWithIcon(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--interval", "1h"});
    auto child = Start(home_.args("run", *url_, extra), "ambervale-watcher-bg");
    if (child == nullptr) return nullptr;
    EXPECT_TRUE(Eventually([&] {
      window_ = FindTrayWindow();
      return window_ != nullptr && IconShown(window_);
    })) << "no icon";
    return child;
  }

  // Waits until the watcher has let go of the lock, then for the process to
  // end by itself (its last steps after the lock may take a while on a busy
  // machine): only then is its exit code its own.
  void ExpectStopped(base::ChildProcess& child, int code) {
    EXPECT_TRUE(Eventually([] { return !lifecycle::isInstanceRunning(lifecycle::kInstanceLockName); }));
    base::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid())));
    EXPECT_TRUE(process.get() == nullptr || WaitForSingleObject(process.get(), 30000) == WAIT_OBJECT_0)
        << "the watcher let go of the lock but did not end";
    auto ended = child.Stop(9);
    ASSERT_OK(ended);
    EXPECT_EQ(*ended, code);
  }

  HWND window_ = nullptr;
};

// The menu's commands each reach the watcher and do what they say, the icon
// comes back when Explorer announces a new taskbar, and "Beenden" stops the
// watcher in order and takes the icon away.
TEST_F(TrayWindowsTest, MenuCommandsAndANewTaskbar) {
  Couple();
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);

  // "Status anzeigen": the status report in a window it can be copied from.
  SendCommand(window_, tray::TrayCommand::kShowStatus);
  HWND status = nullptr;
  ASSERT_TRUE(Eventually([&] {
    status = FindWindowW(base::Widen(tray::kStatusWindowClass).c_str(), nullptr);
    return status != nullptr && IsWindowVisible(status);
  }));
  HWND edit = FindWindowExW(status, nullptr, L"EDIT", nullptr);
  ASSERT_NE(edit, nullptr);
  // GetWindowTextW does not ask a window of another process for its text.
  std::wstring text(static_cast<size_t>(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
  text.resize(static_cast<size_t>(
      SendMessageW(edit, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
  EXPECT_THAT(base::Narrow(text), HasSubstr("  Status:        läuft\r\n"));
  EXPECT_NE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY, 0);
  // Every line is whole in view: its end lies inside the field, and the
  // window is no wider than the screen. (The account's line, with its
  // file's path and "(ungesendete Änderungen: …)", is far wider than the
  // window's smallest width.)
  RECT field{};
  ASSERT_TRUE(GetClientRect(edit, &field));
  const auto lines = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
  int widest = 0;
  for (int line = 0; line < lines; ++line) {
    const LRESULT start = SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    const LRESULT length = SendMessageW(edit, EM_LINELENGTH, static_cast<WPARAM>(start), 0);
    if (length == 0) continue;
    // The position of the last character, plus one character's width.
    const LRESULT last = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(start + length - 1), 0);
    const LRESULT first = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(start), 0);
    const int charW = length > 1 ? (static_cast<short>(LOWORD(last)) - static_cast<short>(LOWORD(first))) /
                                       static_cast<int>(length - 1)
                                 : 0;
    const int end = static_cast<short>(LOWORD(last)) + charW;
    widest = std::max(widest, end);
    EXPECT_LE(end, field.right) << "line " << line << " is cut off";
  }
  RECT window{};
  ASSERT_TRUE(GetWindowRect(status, &window));
  EXPECT_GT(widest, 760) << "no line wider than the window's smallest width: the check above shows nothing";
  EXPECT_LE(window.right - window.left, GetSystemMetrics(SM_CXSCREEN));
  PostMessageW(status, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Eventually([&] { return !IsWindow(status); }));

  // "Jetzt synchronisieren": new events go up now, not in an hour.
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 1; }));
  testing_util::WriteFile(
      fs::path(base::PathFromUTF8(home_.wow())) / "WTF" / "Account" / "Main" / "SavedVariables" / "AmberVale.lua",
      testing_util::AccountLua(
          {.marker = "00000000000000a2",
           .events = {{.item = 19019, .hash = "1111111111111111"}, {.item = 19020, .hash = "2222222222222222"}}}));
  SendCommand(window_, tray::TrayCommand::kSyncNow);
  EXPECT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 2; }));

  // "Ambervale-Ordner öffnen".
  SendCommand(window_, tray::TrayCommand::kOpenFolder);
  EXPECT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "tray menu command").size() == 3; }));

  // Explorer restarted: its new taskbar has no icons until they are added.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = window_;
  gone.uID = tray::kTrayIconID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(IconShown(window_));
  PostMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(Eventually([&] { return IconShown(window_); })) << "the icon did not come back";

  // "Beenden": the orderly stop.
  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
  EXPECT_FALSE(IconShown(window_));
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log())));
  std::vector<std::string> commands;
  for (const std::string& r : records) {
    if (r.find(R"("msg":"tray menu command")") != std::string::npos) commands.push_back(r);
  }
  EXPECT_THAT(commands, ::testing::ElementsAre(Rec("INFO", "tray menu command", {{"command", Q("show_status")}}),
                                               Rec("INFO", "tray menu command", {{"command", Q("sync_now")}}),
                                               Rec("INFO", "tray menu command", {{"command", Q("open_folder")}}),
                                               Rec("INFO", "tray menu command", {{"command", Q("exit")}})));
  EXPECT_THAT(records, Not(Contains(GlobMatches(R"(<*>"msg":"tray command failed"<*>)"))));
  EXPECT_THAT(records, Not(Contains(GlobMatches(R"(<*>"msg":"notification shown"<*>)"))));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "signal"));
}

// The texts of the message box with this caption, once it is open (empty
// after `limit`): its Static controls' texts, one a line.
std::string MessageBoxText(const wchar_t* caption, HWND* box, std::chrono::milliseconds limit = 30s) {
  *box = nullptr;
  if (!Eventually(
          [&] {
            *box = FindWindowW(L"#32770", caption);
            return *box != nullptr && IsWindowVisible(*box);
          },
          limit)) {
    return "";
  }
  std::string out;
  for (HWND child = FindWindowExW(*box, nullptr, L"Static", nullptr); child != nullptr;
       child = FindWindowExW(*box, child, L"Static", nullptr)) {
    std::wstring text(static_cast<size_t>(SendMessageW(child, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
    text.resize(static_cast<size_t>(
        SendMessageW(child, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
    if (!text.empty()) out += (out.empty() ? "" : "\n") + base::Narrow(text);
  }
  return out;
}

// "WoW-Ordner ändern …": a folder that is no WoW folder changes nothing and
// the player reads why; the main folder is written to config.toml as
// wow_root, only that line changing, and the next cycle uploads from its
// version, without a restart. Wine's folder dialog cannot be driven, so the
// folder the player picks comes through AMBERVALE_TEST_PICKED_FOLDER_FILE;
// the message box is read and closed as a player would.
TEST_F(TrayWindowsTest, ChangingTheWoWFolder) {
  Couple();
  const std::string picked = home_.dir.Join("picked.txt");
  testing_util::ScopedEnv seam("AMBERVALE_TEST_PICKED_FOLDER_FILE", picked);
  const std::string config = "# mine\nserver_url = " + Q(*url_) + "\nwow_root = " + Q(home_.wow()) +
                             "  # the first one\npoll_interval = \"1h\"\n";
  testing_util::WriteFile(base::PathFromUTF8(home_.config()), config);
  auto child = Start({"run", "--config", home_.config()}, "ambervale-watcher-bg");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Eventually([&] {
    window_ = FindTrayWindow();
    return window_ != nullptr && IconShown(window_);
  })) << "no icon";
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 1; }));
  const wchar_t* caption = L"Ambervale Watcher \u2013 WoW-Ordner";

  // Not a WoW folder: refused with the checks' words, config.toml as it was.
  const std::string notWoW = home_.dir.Join("Downloads");
  ASSERT_TRUE(CreateDirectoryW(base::Widen(notWoW).c_str(), nullptr));
  testing_util::WriteFile(base::PathFromUTF8(picked), notWoW);
  SendCommand(window_, tray::TrayCommand::kChangeWoWFolder);
  HWND box = nullptr;
  EXPECT_EQ(MessageBoxText(caption, &box), watcherclient::CheckWoWFolder(notWoW).message);
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(box); }));
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(home_.config())), config);

  // The main folder with a Classic Era account: taken.
  const std::string main = home_.dir.Join("World of Warcraft");
  testing_util::WriteFile(fs::path(base::PathFromUTF8(main)) / "_classic_era_" / "WTF" / "Account" / "Alt" /
                              "SavedVariables" / "AmberVale.lua",
                          testing_util::AccountLua(
                              {.marker = "00000000000000c1", .events = {{.item = 19021, .hash = "3333333333333333"}}}));
  testing_util::WriteFile(base::PathFromUTF8(picked), main);
  SendCommand(window_, tray::TrayCommand::kChangeWoWFolder);
  EXPECT_EQ(MessageBoxText(caption, &box),
            "„" + main +
                "“ ist der WoW-Hauptordner; AmberVale.lua gefunden für: Classic Era. Der Watcher sucht ab dem "
                "nächsten Durchlauf dort, ohne Neustart.");
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(box); }));
  std::string want = config;
  want.replace(want.find("wow_root"), want.find("poll_interval") - want.find("wow_root"),
               "wow_root = " + Q(main) + "\n");
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(home_.config())), want);

  // The next cycle, asked for now, uploads the Classic Era account's events.
  SendCommand(window_, tray::TrayCommand::kSyncNow);
  EXPECT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 2; }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  EXPECT_THAT(RecordsOf(home_.log(), "events upload accepted").back(), HasSubstr("Alt (Classic Era)"));
  EXPECT_THAT(RecordsOf(home_.log(), "wow folder not changed"),
              ::testing::ElementsAre(
                  Rec("WARN", "wow folder not changed",
                      {{"wow_root", Q(notWoW)}, {"error", Q(watcherclient::CheckWoWFolder(notWoW).message)}})));
  EXPECT_THAT(RecordsOf(home_.log(), "wow folder changed"),
              ::testing::ElementsAre(Rec("INFO", "wow folder changed", {{"wow_root", Q(main)}})));

  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
}

// Opens the icon's menu as a right click does and types `keys` into it, as
// a player choosing an item with the keyboard; false when no menu opened
// within `limit`. (Under Wine a menu's items cannot be read from another
// process.)
bool TypeIntoMenu(HWND icon, const std::vector<WPARAM>& keys, std::chrono::milliseconds limit = 30s) {
  PostMessageW(icon, tray::kTrayCallbackMessage, tray::kTrayIconID, WM_RBUTTONUP);
  HWND popup = nullptr;
  if (!Eventually(
          [&] {
            popup = FindWindowW(L"#32768", nullptr);
            return popup != nullptr && IsWindowVisible(popup);
          },
          limit)) {
    return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 == keys.size()) {
      if (const auto shot = base::LookupEnv("AMBERVALE_TEST_SCREENSHOT_WAIT")) {
        Sleep(static_cast<DWORD>(std::stoi(*shot)));
      }
    }
    PostMessageW(popup, WM_KEYDOWN, keys[i], 0);
    Sleep(100);
  }
  return true;
}

// "Sicherung wiederherstellen …": the menu offers the account's copies,
// newest first, with their times; a copy chosen and confirmed goes back, the
// replaced file kept as a copy. While a program runs from the WoW folder (a
// copy of this test program, started as Wow.exe) the restore is refused
// with the words of ambervale-svtool restore, and the file stays as it is.
TEST_F(TrayWindowsTest, RestoringACopyOfTheAddonsFile) {
  Couple();
  // The paths as the watcher finds them.
  const std::string file = Utf8((fs::path(base::PathFromUTF8(home_.wow())) / "WTF" / "Account").lexically_normal() /
                                "Main" / "SavedVariables" / "AmberVale.lua");
  const std::string copies = localfiles::BackupDir(base::DirName(home_.state()), "main");
  const std::string good =
      testing_util::AccountLua({.marker = "00000000000000b7", .events = {{.item = 19019, .hash = "7777777777777777"}}});
  // The newest copy, later than those the watcher makes while the test runs.
  auto copy = localfiles::KeepBackup(copies, good, base::Time::Now(), localfiles::BackupKind::kRewrite);
  ASSERT_OK(copy);
  fs::last_write_time(base::PathFromUTF8(*copy), fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  // The first poll keeps the file it read as the last good game save.
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return base::Stat(base::JoinPath(copies, "last-good-game-save.lua")).has_value(); }));
  const std::string current = testing_util::ReadFile(base::PathFromUTF8(file));

  const wchar_t* caption = L"Ambervale Watcher \u2013 Sicherung wiederherstellen";
  const auto answer = [&](int button) {
    HWND box = nullptr;
    std::string text = MessageBoxText(caption, &box);
    if (box != nullptr) {
      PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button), 0);
      EXPECT_TRUE(Eventually([&] { return !IsWindow(box); }));
    }
    return text;
  };
  const auto question = [](const std::string& label) {
    return "AmberVale.lua von Main aus der Kopie \u201e" + label +
           "\u201c wiederherstellen?\n\nDie jetzige Datei wird vorher als Kopie aufgehoben. WoW muss daf\u00fcr "
           "beendet sein.";
  };
  // The menu's seventh item, "Sicherung wiederherstellen …", holds the
  // account's copies, newest first.
  ASSERT_TRUE(
      TypeIntoMenu(window_, {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_RETURN}));
  HWND box = nullptr;
  const std::string asked = MessageBoxText(caption, &box);
  ASSERT_NE(box, nullptr) << "no question";
  ASSERT_THAT(asked, ::testing::StartsWith("AmberVale.lua von Main aus der Kopie \u201e"));
  const std::string label = asked.substr(asked.find("\u201e") + 3, asked.find("\u201c") - asked.find("\u201e") - 3);
  EXPECT_THAT(label, ::testing::EndsWith(" (vor dem Umschreiben)"));
  EXPECT_EQ(asked, question(label));
  // Not confirmed: nothing happens.
  PostMessageW(box, WM_COMMAND, IDNO, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(box); }));
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(file)), current);

  // The same copy from here on as the menu's command sends it.
  const auto newest = tray::TrayCommand::kRestoreBackup;

  // WoW runs from the folder: refused.
  const fs::path game = fs::path(base::PathFromUTF8(home_.wow())) / "Wow.exe";
  fs::copy_file(testing_util::ThisProgram(), game);
  auto running = base::ChildProcess::Start(Utf8(game), {}, {testing_util::ChildRole("sleep")});
  ASSERT_OK(running);
  ASSERT_TRUE(Eventually([&] {
    auto found = base::RunningExecutablesUnder(home_.wow());
    return found && !found->empty();
  }));
  const std::string exe = base::RunningExecutablesUnder(home_.wow())->front();
  SendCommand(window_, newest);
  EXPECT_EQ(answer(IDYES), question(label));
  EXPECT_EQ(answer(IDOK), runner::WoWRunningText(exe));
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(file)), current);
  ASSERT_OK((*running)->Stop(15));
  ASSERT_TRUE(Eventually([&] {
    auto found = base::RunningExecutablesUnder(home_.wow());
    return found && found->empty();
  }));

  // WoW ended: the copy goes back, the replaced file is kept.
  SendCommand(window_, newest);
  EXPECT_EQ(answer(IDYES), question(label));
  const std::string told = answer(IDOK);
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(file)), good);
  auto kept = runner::RestoreCopies(copies);
  ASSERT_OK(kept);
  const auto restoreCopy = std::ranges::find(*kept, localfiles::BackupKind::kRestore, &runner::RestoreCopy::Kind);
  ASSERT_NE(restoreCopy, kept->end());
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(restoreCopy->Path)), current);
  EXPECT_EQ(told, "AmberVale.lua von Main aus der Kopie \u201e" + label + "\u201c wiederhergestellt:\n" + file +
                      "\n\nDie ersetzte Datei liegt als Kopie in\n" + restoreCopy->Path);

  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
  EXPECT_THAT(RecordsOf(home_.log(), "restore refused while wow runs (file untouched)"),
              ::testing::ElementsAre(Rec("WARN", "restore refused while wow runs (file untouched)",
                                         {{"account", Q("Main")}, {"path", Q(file)}, {"executable", Q(exe)}})));
  EXPECT_THAT(RecordsOf(home_.log(), "saved variables file restored from a copy"),
              ::testing::ElementsAre(Rec(
                  "INFO", "saved variables file restored from a copy",
                  {{"account", Q("Main")}, {"path", Q(file)}, {"copy", Q(*copy)}, {"kept", Q(restoreCopy->Path)}})));
  EXPECT_THAT(RecordsOf(home_.log(), "tray command failed"), ::testing::IsEmpty());
}

// With several accounts, here one account folder in two versions below the
// main folder, each account with copies has a submenu of its own; the copy
// chosen in the Classic one goes back into the Classic file alone.
TEST_F(TrayWindowsTest, RestoringACopyInOneOfTwoVersions) {
  Couple();
  const std::string main = home_.dir.Join("World of Warcraft");
  const auto file = [&](const char* version) {
    return Utf8((fs::path(base::PathFromUTF8(main)) / version / "WTF" / "Account").lexically_normal() / "Main" /
                "SavedVariables" / "AmberVale.lua");
  };
  const std::string classic = file("_classic_");
  const std::string retail = file("_retail_");
  testing_util::WriteFile(base::PathFromUTF8(classic),
                          testing_util::AccountLua(
                              {.marker = "00000000000000c1", .events = {{.item = 19021, .hash = "3333333333333333"}}}));
  testing_util::WriteFile(base::PathFromUTF8(retail),
                          testing_util::AccountLua(
                              {.marker = "00000000000000d1", .events = {{.item = 19022, .hash = "4444444444444444"}}}));
  // The accounts as the watcher keys them, each with a copy newer than those
  // it makes while the test runs.
  const std::vector<runner::RestoreAccount> accounts = runner::RestoreAccounts(base::DirName(home_.state()), {main});
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].Name, "Main (Classic)");
  EXPECT_EQ(accounts[1].Name, "Main (Retail)");
  const std::string good =
      testing_util::AccountLua({.marker = "00000000000000c7", .events = {{.item = 19023, .hash = "5555555555555555"}}});
  for (const runner::RestoreAccount& account : accounts) {
    auto copy = localfiles::KeepBackup(account.BackupDir, good, base::Time::Now(), localfiles::BackupKind::kRewrite);
    ASSERT_OK(copy);
    fs::last_write_time(base::PathFromUTF8(*copy), fs::file_time_type::clock::now() + std::chrono::hours(1));
  }
  auto child = StartWithIcon({"--wow-root", main});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "events upload accepted").size() == 2; }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));

  // "Sicherung wiederherstellen …", the first account, its newest copy.
  ASSERT_TRUE(TypeIntoMenu(
      window_, {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_RIGHT, VK_RETURN}));
  const wchar_t* caption = L"Ambervale Watcher \u2013 Sicherung wiederherstellen";
  HWND box = nullptr;
  EXPECT_THAT(MessageBoxText(caption, &box),
              ::testing::MatchesRegex("AmberVale\\.lua von Main \\(Classic\\) aus der Kopie .* \\(vor dem "
                                      "Umschreiben\\).* wiederherstellen\\?\n\nDie jetzige Datei .*"));
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(box); }));
  EXPECT_THAT(MessageBoxText(caption, &box), HasSubstr(" wiederhergestellt:\n" + classic + "\n"));
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(box); }));
  EXPECT_EQ(testing_util::ReadFile(base::PathFromUTF8(classic)), good);
  // The Retail file keeps its own data (with the name gaps the watcher may
  // have written meanwhile).
  EXPECT_THAT(testing_util::ReadFile(base::PathFromUTF8(retail)), HasSubstr("\"00000000000000d1\""));

  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
  EXPECT_THAT(RecordsOf(home_.log(), "saved variables file restored from a copy"),
              ::testing::ElementsAre(GlobMatches(Rec(
                  "INFO", "saved variables file restored from a copy",
                  {{"account", Q("Main (Classic)")}, {"path", Q(classic)}, {"copy", Q("<*>")}, {"kept", Q("<*>")}}))));
}

// A device that the service no longer knows: every upload is refused with
// 401, and the player hears of it once. The stop event still stops the
// watcher in order.
TEST_F(TrayWindowsTest, RemovedDeviceIsNotifiedOnce) {
  localfiles::DeviceIdentity removed = *coupled_;
  removed.DeviceID = coupled_->DeviceID + 1000000;  // never handed out
  ASSERT_OK(localfiles::SaveIdentity(home_.key(), removed));
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] {
      return RecordsOf(home_.log(), "upload rejected by server (state unchanged)").size() >= static_cast<size_t>(i + 1);
    }));
    SendCommand(window_, tray::TrayCommand::kSyncNow);
  }
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "notification shown").size() == 1; }));

  HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, base::Widen(lifecycle::kStopEventName).c_str());
  ASSERT_NE(stop, nullptr);
  SetEvent(stop);
  CloseHandle(stop);
  ExpectStopped(*child, 0);
  EXPECT_THAT(RecordsOf(home_.log(), "notification shown"),
              ::testing::ElementsAre(Rec("INFO", "notification shown", {{"cause", Q("device_uncoupled")}})));
  EXPECT_GE(RecordsOf(home_.log(), "upload rejected by server (state unchanged)").size(), 3u);
  EXPECT_EQ(RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log()))).back(), Exiting(0, "signal"));
}

// The text of the status window that the icon's "Status anzeigen" opens.
// GetWindowTextW does not ask a window of another process for its text.
std::string StatusWindowText(HWND icon, HWND* opened) {
  PostMessageW(icon, WM_COMMAND, MAKEWPARAM(static_cast<int>(tray::TrayCommand::kShowStatus), 0), 0);
  HWND status = nullptr;
  if (!Eventually([&] {
        status = FindWindowW(base::Widen(tray::kStatusWindowClass).c_str(), nullptr);
        return status != nullptr && IsWindowVisible(status);
      })) {
    return "";
  }
  *opened = status;
  HWND edit = FindWindowExW(status, nullptr, L"EDIT", nullptr);
  std::wstring text(static_cast<size_t>(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
  text.resize(static_cast<size_t>(
      SendMessageW(edit, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
  return base::Narrow(text);
}

// After the service refused the device, the status window says what the
// icon says, and what to do, before the local report (which still finds a
// key file); the support file says so too and holds no private key.
TEST_F(TrayWindowsTest, StatusWindowAfterARefusedDeviceStartsUncoupled) {
  localfiles::DeviceIdentity removed = *coupled_;
  removed.DeviceID = coupled_->DeviceID + 1000000;  // never handed out
  ASSERT_OK(localfiles::SaveIdentity(home_.key(), removed));
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "notification shown").size() == 1; }));

  HWND status = nullptr;
  const std::string text = StatusWindowText(window_, &status);
  EXPECT_THAT(text, ::testing::StartsWith("Gerät nicht mehr gekoppelt.\r\nDer Ambervale-Dienst lehnt die Uploads "
                                          "dieses Geräts ab.\r\nSo geht es weiter: auf der Konto-Seite von "
                                          "Ambervale einen neuen Kopplungscode\r\nerzeugen"));
  EXPECT_THAT(text, HasSubstr("\r\n\r\nAccount Main \u2013 Thrall\r\n  Letzter Upload: noch keiner\r\n"
                              "  Offene Events:  1 (gehen mit dem nächsten Upload)\r\n"));
  EXPECT_THAT(text, HasSubstr("\r\n\r\nAmbervale Watcher Status (lokal)\r\n"));
  if (const auto shot = base::LookupEnv("AMBERVALE_TEST_SCREENSHOT_WAIT")) Sleep(static_cast<DWORD>(std::stoi(*shot)));
  PostMessageW(status, WM_CLOSE, 0, 0);

  SendCommand(window_, tray::TrayCommand::kSaveDiagnosis);
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "diagnosis saved").size() == 1; }));
  const std::string saved = base::JoinPath(base::DirName(home_.config()), "diagnose.txt");
  EXPECT_THAT(RecordsOf(home_.log(), "diagnosis saved"),
              ::testing::ElementsAre(Rec("INFO", "diagnosis saved", {{"path", Q(saved)}})));
  const std::string diagnosis = testing_util::ReadFile(base::PathFromUTF8(saved));
  EXPECT_THAT(diagnosis, HasSubstr("--- Symbol im Infobereich ---\nSymbol:  mit rotem Ausrufezeichen\n"
                                   "Tooltip: Ambervale Watcher: Gerät nicht mehr gekoppelt / "));
  EXPECT_THAT(diagnosis, HasSubstr("System:         Windows "));
  EXPECT_THAT(diagnosis, Not(HasSubstr(removed.PrivateKey)));
  EXPECT_THAT(diagnosis, Not(HasSubstr(removed.PrivateKey.substr(0, 64))));

  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
}

// A start that fails says so through the icon with the text the console
// build prints, and waits for the player to click it; a run before that
// ended without "watcher exiting" is reported first (a shell that does not
// say when a balloon has gone, as Wine's, makes room for the next after 15
// seconds).
TEST_F(TrayWindowsTest, FailedStartAndUncleanEndAreNotified) {
  Couple();
  testing_util::WriteFile(base::PathFromUTF8(home_.log()),
                          R"({"time":"2026-12-14T06:47:58+01:00","level":"INFO","msg":"watcher started"})"
                          "\n");
  // No WoW folder configured.
  auto child = base::ChildProcess::Start(Utf8(testing_util::BuiltProgram("ambervale-watcher-bg")),
                                         {"run", "--config", home_.config(), "--server", *url_});
  ASSERT_OK(child);
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "notification shown").size() == 2; }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  // It waits for the balloon to be clicked (or to time out).
  EXPECT_TRUE(lifecycle::isInstanceRunning(lifecycle::kInstanceLockName));
  window_ = FindTrayWindow();
  ASSERT_NE(window_, nullptr);
  PostMessageW(window_, tray::kTrayCallbackMessage, tray::kTrayIconID, NIN_BALLOONUSERCLICK);
  ExpectStopped(**child, 1);
  EXPECT_THAT(RecordsOf(home_.log(), "notification shown"),
              ::testing::ElementsAre(Rec("INFO", "notification shown", {{"cause", Q("previous_run_unclean")}}),
                                     Rec("INFO", "notification shown", {{"cause", Q("start_failed")}})));
  EXPECT_EQ(RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log()))).back(),
            Exiting(1, "missing_wow_root"));
}

// The process IDs of the running programs with this file name whose parent
// is `parent`.
std::vector<DWORD> ChildrenNamed(DWORD parent, const wchar_t* name) {
  std::vector<DWORD> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name) == 0) {
      out.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return out;
}

// Types text (each "\n" as Enter) into the console of process `pid`, once
// it has one.
bool TypeInto(DWORD pid, const std::string& text) {
  FreeConsole();
  if (!Eventually([&] { return AttachConsole(pid) != FALSE; }, 10s)) return false;
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  bool typed = false;
  if (in != INVALID_HANDLE_VALUE) {
    const std::vector<INPUT_RECORD> records = testing_util::TypedKeys(text);
    DWORD written = 0;
    typed = WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written) != 0;
    CloseHandle(in);
  }
  FreeConsole();
  return typed;
}

// The text in the console of process `pid`, its rows joined (a long line
// wraps into the next row) and every run of blanks made one.
std::string ConsoleScreen(DWORD pid) {
  FreeConsole();
  if (!AttachConsole(pid)) return "";
  std::wstring screen;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out, &info)) {
      for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring chars(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(out, chars.data(), static_cast<DWORD>(chars.size()), COORD{0, row}, &got)) {
          break;
        }
        chars.resize(got);
        screen += chars;
      }
    }
    CloseHandle(out);
  }
  FreeConsole();
  std::string text;
  for (char c : base::Narrow(screen)) {
    if (c != ' ' || text.empty() || text.back() != ' ') text += c;
  }
  return text;
}

constexpr std::string_view kKeyPrompt = "Weiter mit einer beliebigen Taste";

// Waits until the console of `pid` asks for a key, and returns what it shows.
std::string ScreenWhenDone(DWORD pid) {
  std::string screen;
  EXPECT_TRUE(Eventually(
      [&] {
        screen = ConsoleScreen(pid);
        return screen.find(kKeyPrompt) != std::string::npos;
      },
      60s))
      << screen;
  return screen;
}

// "Neu koppeln …": the console program couples anew in a console window of
// its own, where the player types the code; the outcome stays on the screen
// until a key is pressed, then the watcher starts again with the new key.
TEST_F(TrayWindowsTest, CouplingAnewRestartsTheWatcher) {
  Couple();
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  SendCommand(window_, tray::TrayCommand::kRecouple);
  std::vector<DWORD> consoles;
  ASSERT_TRUE(Eventually([&] {
    consoles = ChildrenNamed(static_cast<DWORD>(child->pid()), L"ambervale-watcher.exe");
    return !consoles.empty();
  })) << "no console program";
  const std::string code = IssueCode(*url_);
  ASSERT_FALSE(code.empty());
  // The prompts read what is typed once they come; typing early is fine.
  ASSERT_TRUE(TypeInto(consoles.front(), code + "\nNeuer PC\n"));
  EXPECT_THAT(ScreenWhenDone(consoles.front()), HasSubstr("Kopplung erfolgreich!"));
  // Nothing restarts while the player reads.
  Sleep(500);
  EXPECT_THAT(RecordsOf(home_.log(), "watcher started"), ::testing::SizeIs(1));
  ASSERT_TRUE(TypeInto(consoles.front(), " "));

  // The first watcher ends in order; a new one starts on its own.
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "watcher started").size() == 2; }, 60s))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  localfiles::Loaded<localfiles::DeviceIdentity> identity = localfiles::LoadIdentity(home_.key());
  ASSERT_OK(identity.record);
  EXPECT_NE(identity.record->DeviceID, coupled_->DeviceID);
  EXPECT_EQ(identity.record->DeviceName, "Neuer PC");
  EXPECT_THAT(RecordsOf(home_.log(), "coupled anew, restarting the watcher"), ::testing::SizeIs(1));

  // The new watcher is no child of this test (but, started by the first,
  // in the same job, which ends it when the first is reaped): stop it as
  // the installer does, before that.
  HANDLE stop = nullptr;
  ASSERT_TRUE(Eventually([&] {
    stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, base::Widen(lifecycle::kStopEventName).c_str());
    return stop != nullptr;
  }));
  SetEvent(stop);
  CloseHandle(stop);
  EXPECT_TRUE(Eventually([] { return !lifecycle::isInstanceRunning(lifecycle::kInstanceLockName); }));
  auto first = child->Stop(9);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 0);
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log())));
  EXPECT_EQ(std::count(records.begin(), records.end(), Exiting(0, "signal")), 2);
  EXPECT_EQ(records.back(), Exiting(0, "signal"));
}

// A wrong code: the console says so and what to do, and stays until a key
// is pressed; then the icon says it again, and the watcher keeps running
// with its coupling.
TEST_F(TrayWindowsTest, CouplingAnewWithAWrongCodeSaysWhatToDo) {
  Couple();
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  SendCommand(window_, tray::TrayCommand::kRecouple);
  std::vector<DWORD> consoles;
  ASSERT_TRUE(Eventually([&] {
    consoles = ChildrenNamed(static_cast<DWORD>(child->pid()), L"ambervale-watcher.exe");
    return !consoles.empty();
  })) << "no console program";
  ASSERT_TRUE(TypeInto(consoles.front(), "NICHT-DER-CODE\nNeuer PC\n"));
  EXPECT_THAT(ScreenWhenDone(consoles.front()), HasSubstr("Bitte auf der Konto-Seite einen neuen Code erzeugen."));
  EXPECT_THAT(RecordsOf(home_.log(), "coupling anew did not finish, the watcher keeps its coupling"),
              ::testing::IsEmpty());
  ASSERT_TRUE(TypeInto(consoles.front(), "x"));

  ASSERT_TRUE(Eventually([&] { return !RecordsOf(home_.log(), "notification shown").empty(); }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  EXPECT_THAT(RecordsOf(home_.log(), "coupling anew did not finish, the watcher keeps its coupling"),
              ::testing::ElementsAre(Rec("WARN", "coupling anew did not finish, the watcher keeps its coupling",
                                         {{"outcome", Q("exit code 1")}})));
  EXPECT_THAT(RecordsOf(home_.log(), "notification shown"),
              ::testing::ElementsAre(Rec("INFO", "notification shown", {{"cause", Q("coupling_anew_failed")}})));
  localfiles::Loaded<localfiles::DeviceIdentity> identity = localfiles::LoadIdentity(home_.key());
  ASSERT_OK(identity.record);
  EXPECT_EQ(identity.record->DeviceID, coupled_->DeviceID);

  // The watcher runs on with its coupling until it is stopped.
  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
  EXPECT_THAT(RecordsOf(home_.log(), "watcher started"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// A newer version in the local service's signed feed: the icon tells it
// once, the status window names the menu's entry, and the entry's click
// downloads it; a setup that is not the one the manifest announces is
// refused and deleted, the player is told why, and the watcher runs on.
TEST_F(TrayWindowsTest, ANewerVersionIsOfferedAndASetupNotAnnouncedIsRefused) {
  const testing_util::Endpoints* services = testing_util::RequireShared();
  if (services == nullptr) return;
  if (!services->https || services->https->updatesDir.empty()) {
    GTEST_SKIP() << "no HTTPS service with a folder of updates (AMBERVALE_DEVSERVICE_TLS_URL, _UPDATES)";
  }
  const testing_util::Endpoint& tls = *services->https;
  Couple();
  // The feed names one setup; the service holds other bytes under its name.
  const std::string announced = "the setup the project built";
  const std::string name = "AmbervaleWatcher-Setup-9.0.0.exe";
  const std::string manifest = testing_util::ManifestJSON({.version = "9.0.0",
                                                           .url = tls.url + "/updates/" + name,
                                                           .size = static_cast<int64_t>(announced.size()),
                                                           .sha256 = testing_util::SHA256Hex(announced)});
  const fs::path updates = base::PathFromUTF8(tls.updatesDir);
  testing_util::WriteFile(updates / "tray-feed.json",
                          testing_util::SignedFeed(manifest, testing_util::BuildReleaseKey()));
  testing_util::WriteFile(updates / name, "the setup someone else built");
  testing_util::WriteFile(base::PathFromUTF8(home_.config()),
                          "update_url = " + Q(tls.url + "/updates/tray-feed.json") + "\n");
  testing_util::ScopedEnv soon("AMBERVALE_TEST_UPDATE_CHECK_AFTER", "1s");
  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);

  ASSERT_TRUE(Eventually([&] { return !RecordsOf(home_.log(), "notification shown").empty(); }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  EXPECT_THAT(RecordsOf(home_.log(), "notification shown"),
              ::testing::ElementsAre(Rec("INFO", "notification shown", {{"cause", Q("update_available")}})));
  HWND status = nullptr;
  EXPECT_THAT(StatusWindowText(window_, &status),
              HasSubstr("Version 9.0.0 ist verfügbar: Rechtsklick, „Update installieren (9.0.0)“."));
  PostMessageW(status, WM_CLOSE, 0, 0);

  SendCommand(window_, tray::TrayCommand::kInstallUpdate);
  ASSERT_TRUE(Eventually([&] { return !RecordsOf(home_.log(), "update not installed").empty(); }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  ASSERT_TRUE(Eventually([&] { return RecordsOf(home_.log(), "notification shown").size() == 2; }));
  EXPECT_THAT(RecordsOf(home_.log(), "notification shown").back(),
              Rec("INFO", "notification shown", {{"cause", Q("update_failed")}}));
  EXPECT_THAT(RecordsOf(home_.log(), "tray menu command"),
              Contains(Rec("INFO", "tray menu command", {{"command", Q("install_update")}})));
  EXPECT_THAT(RecordsOf(home_.log(), "update setup started"), ::testing::IsEmpty());
  const fs::path downloads = fs::path(base::PathFromUTF8(home_.dir.Join("updates")));
  EXPECT_THAT(fs::exists(downloads) ? testing_util::ListDir(downloads) : std::vector<std::string>{},
              Not(Contains(::testing::StartsWith("AmbervaleWatcher-Setup-"))));
  // The status window tells it too, and offers the version again.
  EXPECT_THAT(StatusWindowText(window_, &status),
              HasSubstr("Version 9.0.0 ist verfügbar: Rechtsklick, „Update installieren (9.0.0)“."));
  PostMessageW(status, WM_CLOSE, 0, 0);

  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// auto_update = "install": while a WoW program runs from the watched folder
// the update waits (the program is looked at, never ended); without one it
// is installed unattended, as the menu's entry would, and here refused for
// its setup, which is not the announced one.
TEST_F(TrayWindowsTest, AnUnattendedUpdateWaitsWhileWoWRuns) {
  const testing_util::Endpoints* services = testing_util::RequireShared();
  if (services == nullptr) return;
  if (!services->https || services->https->updatesDir.empty()) {
    GTEST_SKIP() << "no HTTPS service with a folder of updates (AMBERVALE_DEVSERVICE_TLS_URL, _UPDATES)";
  }
  const testing_util::Endpoint& tls = *services->https;
  Couple();
  const std::string name = "AmbervaleWatcher-Setup-9.0.1.exe";
  const std::string manifest = testing_util::ManifestJSON(
      {.version = "9.0.1", .url = tls.url + "/updates/" + name, .size = 5, .sha256 = testing_util::SHA256Hex("right")});
  const fs::path updates = base::PathFromUTF8(tls.updatesDir);
  testing_util::WriteFile(updates / "auto-feed.json",
                          testing_util::SignedFeed(manifest, testing_util::BuildReleaseKey()));
  testing_util::WriteFile(updates / name, "wrong");
  testing_util::WriteFile(base::PathFromUTF8(home_.config()),
                          "update_url = " + Q(tls.url + "/updates/auto-feed.json") + "\nauto_update = \"install\"\n");
  testing_util::ScopedEnv soon("AMBERVALE_TEST_UPDATE_CHECK_AFTER", "1s");

  // A "game" running from the WoW folder: a copy of a test program that waits.
  const fs::path game = fs::path(base::PathFromUTF8(home_.wow())) / "Wow.exe";
  fs::copy_file(testing_util::BuiltProgram("ambervale-guidriver"), game);
  auto wow = base::ChildProcess::Start(Utf8(game), {"sleep", "600"});
  ASSERT_OK(wow);
  {
    auto child = StartWithIcon();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(Eventually([&] { return !RecordsOf(home_.log(), "update deferred while wow runs").empty(); }))
        << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
    const std::vector<std::string> deferred = RecordsOf(home_.log(), "update deferred while wow runs");
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_THAT(deferred[0], HasSubstr(R"("version":"9.0.1","program":")"));
    EXPECT_THAT(deferred[0], HasSubstr(R"(Wow.exe")"));
    EXPECT_THAT(RecordsOf(home_.log(), "update download started"), ::testing::IsEmpty());
    SendCommand(window_, tray::TrayCommand::kExit);
    ExpectStopped(*child, 0);
  }
  {
    base::UniqueHandle game(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>((*wow)->pid())));
    ASSERT_NE(game.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(game.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the game was ended";
  }
  ASSERT_OK((*wow)->Stop(9));

  auto child = StartWithIcon();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Eventually([&] { return !RecordsOf(home_.log(), "update not installed").empty(); }))
      << testing_util::ReadFile(base::PathFromUTF8(home_.log()));
  EXPECT_EQ(RecordsOf(home_.log(), "update download started").size(), 1u);
  EXPECT_THAT(RecordsOf(home_.log(), "tray menu command"),
              Not(Contains(Rec("INFO", "tray menu command", {{"command", Q("install_update")}}))))
      << "nobody clicked";
  SendCommand(window_, tray::TrayCommand::kExit);
  ExpectStopped(*child, 0);
}

}  // namespace
}  // namespace app
