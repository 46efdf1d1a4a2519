/*
 * Drives TrayStatus through made-up timelines and compares the German texts, the look and the
 * notifications it gives back. Both clocks are arguments, so hours pass without waiting: a step
 * gets a wall time for what the player reads and a steady time for how long something has lasted.
 * Results of polls and market cycles go in by hand, and TakeNotices, Look, Tooltip, Headline and
 * Overview are read afterwards. TakeNotices uses up what it returns, so the place of each call in
 * a test matters. Every case builds its own TrayStatus, because what has been raised stays
 * remembered for the life of the object.
 */
#include "internal/tray/status.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2025-12-15 12:00:00 UTC, shown at one hour east: 13:00 local.
const base::Time kStartWall = base::Time::FromUnix(1765800000).In(3600);
// The zero point of the steady clock. Its value has no meaning of its own; the tests use only the
// distance from it, such as kStart + 10min.
const TrayStatus::MonoTime kStart{};

// A situation: what happens, minute by minute. Each step runs at its minute
// after the start; TakeNotices is asked after every step, as the icon does.
struct Step {
  // Counted from the start, not from the step before: poll(40, …) followed by poll(41, …) is one
  // minute apart. Steps have to be listed in rising order, because the loops run them as listed
  // and neither sort nor check them.
  int minute;
  std::function<void(TrayStatus&, base::Time wall, TrayStatus::MonoTime now)> happen;
};

// The summary is captured by value since the Step is kept in a table and run long after this call
// has returned; a captured reference to the parameter would dangle by then.
Step poll(int minute, runner::PollSummary s) {
  return {minute, [s](TrayStatus& t, base::Time wall, TrayStatus::MonoTime now) { t.PollFinished(s, wall, now); }};
}
// The wall time is left unnamed because MarketFinished takes none: a market cycle never moves the
// time of the last upload in the tooltip.
Step market(int minute, runner::MarketSummary s) {
  return {minute, [s](TrayStatus& t, base::Time, TrayStatus::MonoTime now) { t.MarketFinished(s, now); }};
}
// Lets time pass with no event. The loop in Situations still calls TakeNotices at this minute, so
// a tick shows that a cause which depends on duration comes due by the clock alone, without
// another poll to trigger it.
Step tick(int minute) {
  return {minute, [](TrayStatus&, base::Time, TrayStatus::MonoTime) {}};
}

// AccountsFound = 1 stands in all four summaries and keeps the notification about a missing
// AmberVale.lua out of timelines longer than ten minutes. A summary without it, written {} in the
// tables, is a poll that found no file.
const runner::PollSummary kAccepted{.AccountsFound = 1, .EventsUploaded = 1};
const runner::PollSummary kNothingDue{.AccountsFound = 1};
const runner::PollSummary kUnreachable{.AccountsFound = 1, .Retryable = 1};
// Unauthorized is what makes this an uncoupling. The table below has the two neighbours that must
// not count as one: Rejected = 1 alone, and Unauthorized = 1 together with BlamedRequest = 1.
const runner::PollSummary kUnauthorized{.AccountsFound = 1, .Rejected = 1, .Unauthorized = 1};

// The tooltip keeps saying what to do once the notification has gone.
const std::string kUncoupledTip =
    "Ambervale Watcher: Gerät nicht mehr gekoppelt\nNeuen Code auf der Konto-Seite erzeugen, dann „Neu koppeln …“";

// One timeline with its expected end state. The look and the tooltip are compared once, after the
// last step, while the raised causes are collected along the way; a cause that has passed by the
// end therefore still appears in the list though the look is kWell again.
struct Case {
  std::string name;
  std::vector<Step> steps;
  TrayLook look;
  std::string tooltip;
  std::vector<TrayCause> raised;  // over the whole run, in order
};

// Covers how causes begin, end and outrank each other. An accepted upload ends an uncoupling, but
// an unreachable service does not: in the last case the poll at minute 63 leaves the tooltip on
// the uncoupled text. A clock that is off raises its notification without changing the look or the
// tooltip.
TEST(TrayStatusTest, Situations) {
  // The time limits are tested on both sides. Failures from minute 1 are 58 minutes old at minute
  // 59 and raise nothing; at minute 61 they are exactly 60 minutes old and do. With a good poll at
  // 40 the count restarts at 41, so minute 100 is only 59 minutes in. For the missing file, minute
  // 9 is quiet and minute 10 raises. Tooltip times are 13:00 plus the minute: an upload at minute
  // 92 reads 14:32.
  const Case cases[] = {
      {"just started", {}, TrayLook::kWell, "Ambervale Watcher läuft", {}},
      {"upload accepted today",
       {poll(92, kAccepted)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 14:32",
       {}},
      {"nothing due after an upload",
       {poll(92, kAccepted), poll(93, kNothingDue)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 14:32",
       {}},
      {"last upload before this run, on another day",
       {{0,
         [](TrayStatus& t, base::Time, TrayStatus::MonoTime) {
           t.Running({"C:\\WoW"}, base::Time::FromUnix(1765699200 + 3600));  // 2025-12-14 09:00 UTC
         }}},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 14.12. 10:00",
       {}},
      {"device removed: 401 or 403 on an upload",
       {poll(1, kAccepted), poll(2, kUnauthorized), poll(3, kUnauthorized)},
       TrayLook::kAttention,
       kUncoupledTip,
       {TrayCause::kDeviceUncoupled}},
      {"device removed: seen on the market fetch",
       {poll(1, kNothingDue), market(2, {.Rejected = 1, .Unauthorized = 1})},
       TrayLook::kAttention,
       kUncoupledTip,
       {TrayCause::kDeviceUncoupled}},
      {"coupled again: once per run, even when it comes back",
       {poll(1, kUnauthorized), poll(2, kAccepted), poll(3, kUnauthorized), poll(4, kAccepted)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 13:04",
       {TrayCause::kDeviceUncoupled}},
      {"another refusal is no uncoupling",
       {poll(1, {.AccountsFound = 1, .Rejected = 1})},
       TrayLook::kWell,
       "Ambervale Watcher läuft",
       {}},
      {"refused for the request's clock or signature is no uncoupling",
       {poll(1, {.AccountsFound = 1, .Rejected = 1, .Unauthorized = 1, .BlamedRequest = 1}),
        market(2, {.Rejected = 1, .Unauthorized = 1, .BlamedRequest = 1})},
       TrayLook::kWell,
       "Ambervale Watcher läuft",
       {}},
      {"the PC's clock is off: told once, uploads go on",
       {poll(1, {.AccountsFound = 1, .EventsUploaded = 1, .ClockOffset = 1h}),
        poll(2, {.AccountsFound = 1, .EventsUploaded = 1, .ClockOffset = 1h}),
        market(3, {.Written = 1, .ClockOffset = 1h})},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 13:02",
       {TrayCause::kClockOff}},
      {"the clock set right and off again: still once",
       {poll(1, {.AccountsFound = 1, .ClockOffset = -1h}), poll(2, kNothingDue),
        poll(3, {.AccountsFound = 1, .ClockOffset = 5min})},
       TrayLook::kWell,
       "Ambervale Watcher läuft",
       {TrayCause::kClockOff}},
      {"a refused device with the clock off: both",
       {poll(1, {.AccountsFound = 1, .Rejected = 1, .Unauthorized = 1, .ClockOffset = 1h})},
       TrayLook::kAttention,
       kUncoupledTip,
       {TrayCause::kDeviceUncoupled, TrayCause::kClockOff}},
      {"service unreachable for a while",
       {poll(1, kUnreachable), poll(59, kUnreachable)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nDienst nicht erreichbar, neuer Versuch folgt",
       {}},
      {"service unreachable for an hour",
       {poll(1, kUnreachable), poll(30, kUnreachable), tick(61)},
       TrayLook::kAttention,
       "Ambervale Watcher: Uploads schlagen seit über einer Stunde fehl",
       {TrayCause::kUploadsFailing}},
      {"a poll that goes through starts the hour again",
       {poll(1, kUnreachable), poll(40, kNothingDue), poll(41, kUnreachable), tick(100)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nDienst nicht erreichbar, neuer Versuch folgt",
       {}},
      {"back after the notice",
       {poll(1, kUnreachable), tick(61), poll(62, kAccepted)},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 14:02",
       {TrayCause::kUploadsFailing}},
      {"no AmberVale.lua for nine minutes", {poll(0, {}), poll(9, {})}, TrayLook::kWell, "Ambervale Watcher läuft", {}},
      {"no AmberVale.lua for ten minutes",
       {poll(0, {}), tick(10)},
       TrayLook::kAttention,
       "Ambervale Watcher: keine AmberVale.lua gefunden",
       {TrayCause::kNoAddonFile}},
      {"AmberVale.lua found before ten minutes",
       {poll(0, {}), poll(5, kNothingDue), poll(15, {})},
       TrayLook::kWell,
       "Ambervale Watcher läuft",
       {}},
      {"start-up failed",
       {{0, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.StartFailed("Fehler\n"); }}, tick(10)},
       TrayLook::kAttention,
       "Ambervale Watcher: Start fehlgeschlagen",
       {TrayCause::kStartFailed}},
      {"previous run ended unclean",
       {{0, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.PreviousRunUnclean(); }}, poll(1, kNothingDue)},
       TrayLook::kWell,
       "Ambervale Watcher läuft",
       {TrayCause::kPreviousRunUnclean}},
      {"coupling anew failed: told each time, the watcher keeps its coupling",
       {poll(1, kAccepted),
        {2, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.CouplingAnewFailed(); }},
        {5, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.CouplingAnewFailed(); }}},
       TrayLook::kWell,
       "Ambervale Watcher läuft\nLetzter Upload: 13:01",
       {TrayCause::kCouplingAnewFailed, TrayCause::kCouplingAnewFailed}},
      {"coupling anew failed on a device the service refuses",
       {poll(1, kUnauthorized), {2, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.CouplingAnewFailed(); }}},
       TrayLook::kAttention,
       kUncoupledTip,
       {TrayCause::kDeviceUncoupled, TrayCause::kCouplingAnewFailed}},
      {"several causes: each once, the worst in the tooltip",
       {{0, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.PreviousRunUnclean(); }},
        poll(1, kUnreachable),
        poll(61, kUnreachable),
        poll(62, kUnauthorized),
        poll(63, kUnreachable)},
       TrayLook::kAttention,
       kUncoupledTip,
       {TrayCause::kPreviousRunUnclean, TrayCause::kUploadsFailing, TrayCause::kDeviceUncoupled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayStatus status(kStart, {.logPath = "C:\\log", .configPath = "C:\\config.toml"});
    // The case is picked out by its name, so renaming it in the table changes what is run. Running
    // must be left out there: after it, the tick at minute 10 would raise kNoAddonFile as well, as
    // it does in NotificationTexts, where both calls are made. The case about an upload on another
    // day calls Running a second time in its step, and the time given there is the one shown.
    if (c.name != "start-up failed") status.Running({"C:\\WoW"}, base::Time());
    std::vector<TrayCause> raised;
    base::Time wall = kStartWall;
    TrayStatus::MonoTime now = kStart;
    for (const Step& step : c.steps) {
      // Both clocks are computed afresh from the start and advance by the same amount. After the
      // loop they hold the last step's time, which the checks below use; without steps they stay
      // at the start.
      wall = kStartWall.Add(std::chrono::minutes(step.minute));
      now = kStart + std::chrono::minutes(step.minute);
      step.happen(status, wall, now);
      // Asked after every step and not only at the end, since the order in the expected list is
      // the order in which causes came due over time. A single call at the end would return them
      // in the fixed order of TakeNotices.
      for (const TrayNotice& n : status.TakeNotices(now)) raised.push_back(n.cause);
    }
    EXPECT_EQ(status.Look(now), c.look);
    EXPECT_EQ(status.Tooltip(wall, now), c.tooltip);
    EXPECT_THAT(raised, ElementsAreArray(c.raised));
    // The same moment asked again must give nothing, even while the cause lasts: after an hour of
    // failures the look is still kAttention, yet its notification is used up. For a case without
    // steps this is the only call, and it shows that a fresh start raises nothing.
    EXPECT_THAT(status.TakeNotices(now), IsEmpty()) << "raised twice";
  }
}

// Times in the tray are the player's local time, the date only when it is
// not the day of wallNow, whatever day it is in UTC.
TEST(TrayStatusTest, LocalTimeText) {
  // In UTC this is the evening of 4 January, one hour east already 00:16 on 5 January, and five
  // hours west 18:16 on the 4th. One instant thus falls on two dates, depending on the offset that
  // wallNow brings.
  const base::Time upload = base::Time::FromUnix(1799104560);  // 2027-01-04T23:16:00Z
  struct Case {
    std::string name;
    base::Time wallNow;
    std::string want;
  };
  // The values of wallNow sit close to midnight. 1799106600 is 23:50 UTC on the 4th and 1799107800
  // is 00:10 on the 5th, so twenty minutes make the date appear. One hour east the latter is 01:10
  // on the 5th, the upload's own day, and no date is shown. In the fifth case wallNow is 23:30 on
  // the 4th there, before the upload: a later day gets its date just as an earlier one does.
  const Case cases[] = {
      {"UTC, the same day", base::Time::FromUnix(1799106600), "23:16"},
      {"UTC, the next day", base::Time::FromUnix(1799107800), "04.01. 23:16"},
      {"one hour east: the same day there, the next in UTC", base::Time::FromUnix(1799107800).In(3600), "00:16"},
      {"one hour east, a day later", base::Time::FromUnix(1799191800).In(3600), "05.01. 00:16"},
      {"one hour east, the evening before there", base::Time::FromUnix(1799101800).In(3600), "05.01. 00:16"},
      {"five hours west", base::Time::FromUnix(1799106600).In(-5 * 3600), "18:16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalTimeText(upload, c.wallNow), c.want) << c.name;
  }
}

// What the notifications say: what happened and what to do, with the places
// they name; a start-up failure says what the console build prints. The
// tooltip fits the notification area's 127 characters.
TEST(TrayStatusTest, NotificationTexts) {
  // Five causes are gathered in one object before the first TakeNotices, to read all their texts
  // at once. No poll is reported, so no AmberVale.lua has been seen and the tenth minute adds the
  // fourth notification to the four caused by calls.
  TrayStatus status(kStart, {.logPath = "C:\\Users\\Ada\\AppData\\Local\\Ambervale\\watcher.log",
                             .configPath = "C:\\Users\\Ada\\AppData\\Roaming\\Ambervale\\config.toml"});
  status.Running({"D:\\Games\\World of Warcraft\\_retail_"}, base::Time());
  status.StartFailed("Gerät ist noch nicht gekoppelt (C:\\key). Bitte zuerst `ambervale-watcher couple` ausführen.\n");
  status.PreviousRunUnclean();
  status.MarketFinished({.Rejected = 1, .Unauthorized = 1}, kStart);
  status.CouplingAnewFailed();
  std::vector<TrayNotice> notices = status.TakeNotices(kStart + 10min);
  // Stops the test on a wrong count, since the lines below index into the vector. The order is not
  // that of the calls: StartFailed was called before PreviousRunUnclean but comes second.
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_THAT(notices[0].text, HasSubstr("C:\\Users\\Ada\\AppData\\Local\\Ambervale\\watcher.log"));
  // The text given to StartFailed ended in a line break, and the notification has none: trailing
  // line breaks are dropped, the rest is shown as it came.
  EXPECT_EQ(notices[1], (TrayNotice{TrayCause::kStartFailed, "Ambervale Watcher konnte nicht starten",
                                    "Gerät ist noch nicht gekoppelt (C:\\key). Bitte zuerst `ambervale-watcher "
                                    "couple` ausführen."}));
  // Uncoupled: a new code first, then the menu entry.
  EXPECT_THAT(notices[2].text, HasSubstr("Erzeuge auf der Konto-Seite einen neuen Kopplungscode, dann"));
  EXPECT_THAT(notices[2].text, HasSubstr("„Neu koppeln …“"));
  EXPECT_THAT(notices[3].text, HasSubstr("D:\\Games\\World of Warcraft\\_retail_"));
  EXPECT_THAT(notices[3].text, HasSubstr("config.toml"));
  EXPECT_EQ(notices[4], (TrayNotice{TrayCause::kCouplingAnewFailed, "Neu koppeln nicht abgeschlossen",
                                    "Der Watcher läuft mit der bisherigen Kopplung weiter. Erzeuge auf der "
                                    "Konto-Seite einen neuen Kopplungscode und wähle dann erneut „Neu koppeln …“."}));
  for (const TrayNotice& n : notices) {
    EXPECT_FALSE(trayCauseName(n.cause).empty());
    // size() counts bytes, and an umlaut takes two in UTF-8, so this bound is somewhat stricter
    // than one of 63 characters.
    EXPECT_LE(n.title.size(), 63u) << n.title;
  }
  // The longest tooltip, counted as the notification area counts: in UTF-16
  // units (one for each of these characters, so one for each UTF-8 byte but
  // the continuation bytes).
  TrayStatus refused(kStart, {});
  // No folders and no Running: a refused market cycle alone is enough for the uncoupled state, and
  // its tooltip names none of the places.
  refused.MarketFinished({.Rejected = 1, .Unauthorized = 1}, kStart);
  const std::string tip = refused.Tooltip(kStartWall, kStart);
  EXPECT_EQ(tip, kUncoupledTip);
  // The top two bits of a UTF-8 continuation byte are 10, which the mask turns into 0x80. The ä is
  // C3 A4 and counts once, the „ is E2 80 9E and also counts once, which makes 107 for this text.
  // A character outside the basic plane, such as an emoji, would count once here but needs two
  // UTF-16 units, so the count would be too low for a text containing one.
  EXPECT_LE(
      std::count_if(tip.begin(), tip.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
      127);
}

// The status window's headline says what the icon says, and what to do;
// the worst cause wins, as in the tooltip.
TEST(TrayStatusTest, Headlines) {
  struct HeadlineCase {
    std::string name;
    std::vector<Step> steps;
    std::string headline;
  };
  // The line break at the end of the given text must not reach the headline, which has no line
  // end; the expected text stops after the X.
  const auto startFailed =
      Step{0, [](TrayStatus& t, base::Time, TrayStatus::MonoTime) { t.StartFailed("Fehler X\n"); }};
  const std::string uncoupled =
      "Gerät nicht mehr gekoppelt.\nDer Ambervale-Dienst lehnt die Uploads dieses Geräts ab.\nSo geht es weiter: auf "
      "der Konto-Seite von Ambervale einen neuen Kopplungscode\nerzeugen, dann Rechtsklick auf das "
      "Ambervale-Symbol und „Neu koppeln …“ wählen.";
  // Headlines come wrapped, so the expected texts contain the wrap points and change when a word
  // does. A line of 79 characters stays whole („versucht es … Internetverbindung“), while „Er“
  // ends its line at 74 because „versucht“ would take it to 83. Line breaks that belong to the
  // text, like the one after „gekoppelt.“, are kept as well.
  const HeadlineCase cases[] = {
      {"all well", {poll(1, kAccepted)}, "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch."},
      {"service unreachable for a while",
       {poll(1, kUnreachable)},
       "Alles in Ordnung.\nDer Ambervale-Dienst ist gerade nicht erreichbar, neuer Versuch folgt."},
      {"device refused by the service", {poll(1, kAccepted), poll(2, kUnauthorized)}, uncoupled},
      {"coupled again",
       {poll(1, kUnauthorized), poll(2, kAccepted)},
       "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch."},
      {"uploads failing for an hour",
       {poll(1, kUnreachable), tick(61)},
       "Uploads schlagen seit über einer Stunde fehl.\nDer Watcher erreicht den Ambervale-Dienst nicht (Dienst oder "
       "Netzwerk). Er\nversucht es weiter; es geht nichts verloren. Hält es an, die Internetverbindung\nprüfen."},
      {"no AmberVale.lua for ten minutes",
       {poll(0, {}), tick(10)},
       "Keine AmberVale.lua gefunden.\nUnter C:\\WoW liegt zehn Minuten nach dem Start keine Datei des Addons. Ist "
       "der\nWoW-Ordner richtig (wow_root in C:\\config.toml)? Das Addon speichert erst beim\nAusloggen oder bei "
       "/reload."},
      {"uncoupled beats failing uploads", {poll(1, kUnreachable), tick(61), poll(62, kUnauthorized)}, uncoupled},
      {"start-up failed", {startFailed}, "Der Watcher konnte nicht starten:\nFehler X"},
      {"clock off",
       {poll(1, {.AccountsFound = 1, .EventsUploaded = 1, .ClockOffset = 1h})},
       "Alles in Ordnung, nur geht die Uhr dieses PCs falsch.\nDie Uhr dieses PCs geht 1 Stunde nach. Der Watcher "
       "gleicht das aus; stelle die\nUhr trotzdem richtig: Windows-Einstellungen → Zeit und Sprache → Uhrzeit\n"
       "automatisch festlegen."},
  };
  // Unlike in Situations, TakeNotices is never called here: the headline follows from the state
  // alone and does not depend on whether a notification has been raised.
  for (const HeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrayStatus status(kStart, {.logPath = "C:\\log", .configPath = "C:\\config.toml"});
    if (c.name != "start-up failed") status.Running({"C:\\WoW"}, base::Time());
    base::Time wall = kStartWall;
    TrayStatus::MonoTime now = kStart;
    for (const Step& step : c.steps) {
      wall = kStartWall.Add(std::chrono::minutes(step.minute));
      now = kStart + std::chrono::minutes(step.minute);
      step.happen(status, wall, now);
    }
    EXPECT_EQ(status.Headline(wall, now), c.headline);
  }
  // Neither Running nor StartFailed has been called. This is the one state in which the headline
  // says that the watcher is starting, and Running ends it.
  TrayStatus starting(kStart, {});
  EXPECT_EQ(starting.Headline(kStartWall, kStart), "Der Watcher startet …");
}

// Per account: its characters, the last accepted upload, the open events and
// the age of its market data, in local time (kStartWall is 13:00 at +01:00).
TEST(TrayStatusTest, OverviewOfAccounts) {
  TrayStatus status(kStart, {});
  status.Running({"C:\\WoW"}, base::Time());
  status.PollFinished(kAccepted, kStartWall, kStart);
  // The same instant as kStartWall but without its offset of one hour. The accounts' times are
  // thus given in UTC and must still appear in wallNow's local time: noon less 28 minutes is 11:32
  // UTC and is shown as 12:32.
  const base::Time noonUTC = base::Time::FromUnix(1765800000);
  // The accounts differ in what is missing. The second names no character, so its line is the
  // folder name alone; the third has neither an upload nor a count of open events, and an unknown
  // count must read differently from zero. Ages are cut to whole units: 125 minutes become „vor 2
  // Stunden“, 72 hours „vor 3 Tagen“, and 30 seconds „gerade eben“. The clock time drops its
  // seconds too, so 12:59:30 is shown as 12:59.
  const std::vector<TrayAccount> accounts = {
      {.Account = "12345678#1",
       .Characters = {"Thrall", "Jaina"},
       .LastUpload = noonUTC.Add(-28min),
       .OpenEvents = 3,
       .MarketAt = noonUTC.Add(-125min)},
      {.Account = "87654321#2",
       .LastUpload = base::Time::FromUnix(1765699200 + 3600),  // 2025-12-14 09:00 UTC
       .OpenEvents = 0,
       .MarketAt = noonUTC.Add(-72h)},
      {.Account = "WOWACCOUNT", .Characters = {"Sylvanas"}, .MarketAt = noonUTC.Add(-30s)},
  };
  EXPECT_EQ(status.Overview(accounts, kStartWall, kStart),
            "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch.\n"
            "\nAccount 12345678#1 \u2013 Thrall, Jaina"
            "\n  Letzter Upload: 12:32"
            "\n  Offene Events:  3 (gehen mit dem nächsten Upload)"
            "\n  Marktdaten:     Stand 10:55 (vor 2 Stunden)"
            "\nAccount 87654321#2"
            "\n  Letzter Upload: 14.12. 10:00"
            "\n  Offene Events:  keine"
            "\n  Marktdaten:     Stand 12.12. 13:00 (vor 3 Tagen)"
            "\nAccount WOWACCOUNT \u2013 Sylvanas"
            "\n  Letzter Upload: noch keiner"
            "\n  Offene Events:  unbekannt (Datei gerade nicht lesbar)"
            "\n  Marktdaten:     Stand 12:59 (gerade eben)");
  // Without accounts one line takes the place of the list; the headline above it stays the same.
  EXPECT_EQ(status.Overview({}, kStartWall, kStart),
            "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch.\n\nAccounts: noch keine AmberVale.lua "
            "gefunden");
}

TEST(TrayStatusTest, StateForTheSupportFile) {
  TrayStatus status(kStart, {});
  status.Running({"C:\\WoW"}, base::Time());
  status.PollFinished(kAccepted, kStartWall, kStart);
  // The tooltip's line break becomes „ / “ here, so that symbol and tooltip take one line each and
  // the headline follows beneath them.
  EXPECT_EQ(status.StateText(kStartWall, kStart),
            "Symbol:  alles in Ordnung\nTooltip: Ambervale Watcher läuft / Letzter Upload: 13:00\n"
            "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch.");
  // A single refused poll switches the state at once, in the same minute as the accepted one;
  // unlike failing uploads, an uncoupling has no waiting time.
  status.PollFinished(kUnauthorized, kStartWall, kStart);
  EXPECT_THAT(status.StateText(kStartWall, kStart),
              ::testing::StartsWith("Symbol:  mit rotem Ausrufezeichen\nTooltip: Ambervale Watcher: Gerät nicht "
                                    "mehr gekoppelt / Neuen Code auf der Konto-Seite erzeugen, dann „Neu koppeln …“\n"
                                    "Gerät nicht mehr gekoppelt.\n"));
}

TEST(TrayStatusTest, AccountLabels) {
  EXPECT_EQ(accountLabel("12345678#1", {"Thrall", "Jaina"}), "12345678#1 \u2013 Thrall, Jaina");
  EXPECT_EQ(accountLabel("12345678#1", {"Thrall"}), "12345678#1 \u2013 Thrall");
  // With no characters the dash goes too, so no separator is left hanging after the name.
  EXPECT_EQ(accountLabel("12345678#1", {}), "12345678#1");
}

// The clock's notification says by how much and which way the PC's clock is
// off, and where Windows sets it.
TEST(TrayStatusTest, ClockNotification) {
  struct Case {
    // A positive offset means the service is ahead, so the PC's clock is slow („nach“); a negative
    // one means it is fast („vor“). Swapping the operands of the difference would turn every text
    // into its opposite.
    base::Duration offset;  // the service's clock minus the PC's
    std::string_view says;
  };
  // Singular and plural are chosen for hours and minutes separately („1 Stunde und 1 Minute“), and
  // a part that is zero is left out. The 20 seconds of the second case are dropped. 47 hours and
  // 59 minutes are still told in hours, 400 days in days. The smallest offset here is three
  // minutes, so the tolerance has to stay below that for the notification to be raised at all.
  const Case cases[] = {
      {1h, "geht 1 Stunde nach."},
      {-1h - 20s, "geht 1 Stunde vor."},
      {-3min, "geht 3 Minuten vor."},
      {2h + 5min, "geht 2 Stunden und 5 Minuten nach."},
      {-(1h + 1min), "geht 1 Stunde und 1 Minute vor."},
      {47h + 59min, "geht 47 Stunden und 59 Minuten nach."},
      {std::chrono::hours(24 * 400), "geht 400 Tage nach."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    TrayStatus status(kStart, {});
    status.PollFinished({.AccountsFound = 1, .EventsUploaded = 1, .ClockOffset = c.offset}, kStartWall, kStart);
    std::vector<TrayNotice> notices = status.TakeNotices(kStart);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Die Uhr des PCs geht falsch");
    EXPECT_EQ(notices[0].text, fmt::format("Die Uhr dieses PCs {} Der Watcher gleicht das aus; stelle die Uhr "
                                           "trotzdem richtig: Windows-Einstellungen → Zeit und Sprache → Uhrzeit "
                                           "automatisch festlegen.",
                                           c.says));
    EXPECT_EQ(trayCauseName(notices[0].cause), "clock_off");
  }
}

// A broken game save is told once per file told, with the time of its copy
// and where it lies, or that there is none.
TEST(TrayStatusTest, BrokenGameSaveNotification) {
  const runner::BrokenGameSave withCopy{.Account = "12345678#1",
                                        .Path = "C:\\WoW\\AmberVale.lua",
                                        .CopyPath = "C:\\Daten\\backups\\12345678#1\\last-good-game-save.lua",
                                        .CopyAt = kStartWall};
  // No CopyPath and no CopyAt: the text then says that there is no copy and must not offer a path
  // or a time. Emptied leaves the first sentence as it is for other broken files.
  const runner::BrokenGameSave withoutCopy{
      .Account = "87654321#2", .Path = "C:\\WoW\\B\\AmberVale.lua", .Emptied = true};
  TrayStatus status(kStart, {});
  status.PollFinished({.AccountsFound = 2, .BrokenSaves = {withCopy, withoutCopy}}, kStartWall, kStart);
  // A second poll that reports no broken save comes before the notifications are fetched. It must
  // not discard the two that wait: they are queued when reported and are not derived from the
  // latest summary.
  status.PollFinished({.AccountsFound = 2}, kStartWall, kStart);
  std::vector<TrayNotice> notices = status.TakeNotices(kStart);
  // Two notifications of the same cause in one call. The rule of once per cause would swallow the
  // second, so for this cause each reported file counts by itself.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            (TrayNotice{TrayCause::kBrokenGameSave, "AmberVale.lua kaputtgegangen",
                        "Die Datei AmberVale.lua von 12345678#1 ist beim Speichern des Spiels kaputtgegangen. Eine "
                        "Kopie von " +
                            LocalTimeText(kStartWall, kStartWall) +
                            " ist da: C:\\Daten\\backups\\12345678#1\\last-good-game-save.lua. Beende WoW und kopiere "
                            "sie an die Stelle von C:\\WoW\\AmberVale.lua (unter dem Namen AmberVale.lua)."}));
  EXPECT_EQ(notices[1].text,
            "Die Datei AmberVale.lua von 87654321#2 ist beim Speichern des Spiels kaputtgegangen. Eine Kopie davon "
            "hat der Watcher nicht.");
  EXPECT_EQ(trayCauseName(notices[1].cause), "broken_game_save");
  EXPECT_TRUE(status.TakeNotices(kStart).empty());
}

// An account whose addon did not save at its last logouts is told once, in
// a sentence that names it and where to look in the game.
TEST(TrayStatusTest, SilentAddonNotification) {
  TrayStatus status(kStart, {});
  // The second account has no Path, and the text needs none: it names the account only. Logouts =
  // 3 becomes the word „dreimal“.
  status.PollFinished({.AccountsFound = 2,
                       .SilentAddons = {{.Account = "12345678#1", .Path = "C:\\WoW\\AmberVale.lua", .Logouts = 3},
                                        {.Account = "87654321#2 (Classic)", .Logouts = 3}}},
                      kStartWall, kStart);
  // As with broken saves, a later poll without findings leaves the waiting notifications alone.
  status.PollFinished({.AccountsFound = 2}, kStartWall, kStart);
  const std::vector<TrayNotice> notices = status.TakeNotices(kStart);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (TrayNotice{TrayCause::kAddonNotSaving, "AmberVale speichert nicht",
                                    "Bei 12345678#1 hat WoW beim Abmelden dreimal die Addon-Daten gespeichert, "
                                    "AmberVale.lua aber nicht. Ist das Addon aktiviert? Sieh bei der Charakterauswahl "
                                    "unter „AddOns“ nach, ob AmberVale angehakt ist."}));
  EXPECT_EQ(notices[1].text,
            "Bei 87654321#2 (Classic) hat WoW beim Abmelden dreimal die Addon-Daten gespeichert, AmberVale.lua aber "
            "nicht. Ist das Addon aktiviert? Sieh bei der Charakterauswahl unter „AddOns“ nach, ob AmberVale angehakt "
            "ist.");
  EXPECT_EQ(trayCauseName(notices[1].cause), "addon_not_saving");
  // The notification area shows 255 characters of a text (these, all of one UTF-16 unit).
  EXPECT_LT(std::count_if(notices[1].text.begin(), notices[1].text.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
            256);
  EXPECT_TRUE(status.TakeNotices(kStart).empty());
  // An addon that does not save is told but leaves the icon as it is, since the watcher itself is
  // working.
  EXPECT_EQ(status.Look(kStart), TrayLook::kWell);
}

// The notification about a missing AmberVale.lua names every folder it
// looked in: wow_root alone as before, or with extra_wow_roots; a folder
// chosen anew while running is the one named.
TEST(TrayStatusTest, NoAddonFileNamesTheFoldersLookedIn) {
  // Hides the Case of the namespace within this test. roots must not be empty, because its first
  // entry names the trace below.
  struct Case {
    std::vector<std::string> roots;
    std::string_view text;
  };
  // The number of folders decides the grammar: one gives „Ist der WoW-Ordner“ and wow_root alone,
  // several give the plural and both settings. Two folders are joined by „und“; with three, a
  // comma stands between the first two.
  const Case cases[] = {
      {{"C:\\WoW\\_retail_"},
       "Unter C:\\WoW\\_retail_ gibt es zehn Minuten nach dem Start keine AmberVale.lua. Ist der WoW-Ordner "
       "richtig (wow_root in C:\\cfg\\config.toml)? Das Addon speichert erst beim Ausloggen."},
      {{"C:\\World of Warcraft", "E:\\WoW"},
       "Unter C:\\World of Warcraft und E:\\WoW gibt es zehn Minuten nach dem Start keine AmberVale.lua. Sind die "
       "WoW-Ordner richtig (wow_root und extra_wow_roots in C:\\cfg\\config.toml)? Das Addon speichert erst beim "
       "Ausloggen."},
      {{"C:\\World of Warcraft", "E:\\WoW", "F:\\WoW\\_classic_"},
       "Unter C:\\World of Warcraft, E:\\WoW und F:\\WoW\\_classic_ gibt es zehn Minuten nach dem Start keine "
       "AmberVale.lua. Sind die WoW-Ordner richtig (wow_root und extra_wow_roots in C:\\cfg\\config.toml)? Das "
       "Addon speichert erst beim Ausloggen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roots.front());
    TrayStatus status(kStart, {.configPath = "C:\\cfg\\config.toml"});
    // A second Running replaces the folders of the first. C:\Old must not appear in the text,
    // which the comparison of the whole notification ensures.
    status.Running({"C:\\Old"}, base::Time());
    status.Running(c.roots, base::Time());
    // Both sides of the limit: nothing at 9:59, raised at exactly 10:00. The early call also shows
    // that asking too soon does not use up the notification.
    EXPECT_THAT(status.TakeNotices(kStart + kNoAddonFileNotice - 1s), IsEmpty());
    EXPECT_THAT(
        status.TakeNotices(kStart + kNoAddonFileNotice),
        ElementsAreArray({TrayNotice{TrayCause::kNoAddonFile, "Keine Addon-Daten gefunden", std::string(c.text)}}));
  }
}

// "Sicherung wiederherstellen …": account after account, newest copy first,
// each with its time in the player's offset and what it was; the question
// names the account and the copy, the answer what was done.
TEST(TrayStatusTest, RestoreMenuAndTexts) {
  // 2027-01-05 17:04:12 UTC, 18:04 in the player's offset.
  const base::Time wallNow = base::Time::FromUnix(1799168652).In(3600);
  // Minutes relative to wallNow, negative for the past. -32 * 60 - 4 goes back 32 hours and 4
  // minutes from 18:04 on 5 January to 10:00 on the 4th, and forty days back lead to 26 November.
  const auto at = [&](int64_t minutes) { return base::Time::FromUnix(1799168652 + minutes * 60); };
  using localfiles::BackupKind;
  // The first account's copies are deliberately out of order: the oldest comes first, the newest
  // second. The game save's file name carries no time, so the time in its label can only come from
  // At.
  const std::vector<RestoreChoice> choices = {
      {.account = {.Key = "12345678#1", .Name = "12345678#1"},
       .copies = {{.Name = "AmberVale-20270104-100000-rewrite.lua", .At = at(-32 * 60 - 4)},
                  {.Name = "AmberVale-20270105-180412-restore.lua", .Kind = BackupKind::kRestore, .At = at(0)},
                  {.Name = "last-good-game-save.lua", .LastGoodGameSave = true, .At = at(-10)}}},
      {.account = {.Key = "alt|c:\\wow\\_classic_", .Name = "Alt (Classic)"},
       .copies = {{.Name = "last-good-game-save.lua", .LastGoodGameSave = true, .At = at(-60 * 24 * 40)}}},
  };
  // ElementsAre also compares the order: copies are sorted by age within their account, and
  // accounts keep the order of the choices. The leading number is the index into choices. It tells
  // the entries apart when two accounts have a copy of the same name, as with
  // last-good-game-save.lua here.
  EXPECT_THAT(
      RestoreEntries(choices, wallNow),
      ElementsAre(
          RestoreEntry{0, "AmberVale-20270105-180412-restore.lua", "5. Januar 18:04 (vor dem Wiederherstellen)"},
          RestoreEntry{0, "last-good-game-save.lua", "Letzter guter Spielstand (5. Januar 17:54)"},
          RestoreEntry{0, "AmberVale-20270104-100000-rewrite.lua", "4. Januar 10:00 (vor dem Umschreiben)"},
          RestoreEntry{1, "last-good-game-save.lua", "Letzter guter Spielstand (26. November 18:04)"}));

  EXPECT_EQ(RestoreQuestion("Alt (Classic)", "Letzter guter Spielstand (26. November 18:04)"),
            "AmberVale.lua von Alt (Classic) aus der Kopie „Letzter guter Spielstand (26. November 18:04)“ "
            "wiederherstellen?\n\nDie jetzige Datei wird vorher als Kopie aufgehoben. WoW muss dafür beendet sein.");
  const runner::Restored restored{.Copy = "C:\\D\\last-good-game-save.lua",
                                  .Target = "C:\\WoW\\AmberVale.lua",
                                  .Kept = "C:\\D\\AmberVale-20270105-180412-restore.lua"};
  EXPECT_EQ(RestoreOutcomeText(restored, "12345678#1", "Letzter guter Spielstand (5. Januar 17:54)"),
            "AmberVale.lua von 12345678#1 aus der Kopie „Letzter guter Spielstand (5. Januar 17:54)“ "
            "wiederhergestellt:\nC:\\WoW\\AmberVale.lua\n\nDie ersetzte Datei liegt als Kopie "
            "in\nC:\\D\\AmberVale-20270105-180412-restore.lua");
  auto running = std::make_shared<runner::WoWRunning>();
  running->Executable = "C:\\WoW\\_retail_\\Wow.exe";
  // The refusal carries ErrWoWRunning as its cause and the running program as a detail. Its
  // English message does not show up in the German text, and neither do the account and the label,
  // because the player is to act on WoW and not on the copy.
  const base::Error refused = base::Error::WithCause("a program from the wow folder runs (C:\\WoW\\_retail_\\Wow.exe)",
                                                     runner::ErrWoWRunning(), running);
  EXPECT_EQ(RestoreOutcomeText(std::unexpected(refused), "12345678#1", "x"),
            "WoW läuft noch (C:\\WoW\\_retail_\\Wow.exe). Beende WoW zuerst: Das Spiel würde die "
            "wiederhergestellte Datei beim nächsten Speichern überschreiben.");
  // Errors of other kinds are passed on in their own words after the German sentence, so whatever
  // message they hold reaches the player unchanged.
  EXPECT_EQ(RestoreOutcomeText(std::unexpected(base::Error("disk full")), "12345678#1", "x"),
            "AmberVale.lua von 12345678#1 konnte nicht wiederhergestellt werden: disk full");
}

}  // namespace
}  // namespace tray

namespace tray {
namespace {

// An update from its offer to its setup: the notification once per version,
// the menu's entry while it is offered, the download's progress in the
// tooltip and the status window, and a failed one told each time, after
// which the version is offered again.
TEST(TrayStatusTest, AnUpdateFromOfferToSetup) {
  // No poll is ever reported here, although Running has been called. The calls to TakeNotices
  // therefore have to stay below ten minutes after kStart, or the one about a missing
  // AmberVale.lua would join the expected ones.
  TrayStatus status(kStart, {});
  status.Running({"D:\\WoW\\_retail_"}, base::Time());
  EXPECT_EQ(status.OfferedUpdate(), std::nullopt);

  status.UpdateAvailable("0.1.5");
  EXPECT_EQ(status.OfferedUpdate(), "0.1.5");
  EXPECT_EQ(TrayStatus::UpdateMenuText("0.1.5"), "Update installieren (0.1.5)");
  std::vector<TrayNotice> notices = status.TakeNotices(kStart);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            (TrayNotice{TrayCause::kUpdateAvailable, "Update verfügbar",
                        "Version 0.1.5 ist verfügbar – Rechtsklick auf das Symbol, „Update installieren“"}));
  EXPECT_EQ(trayCauseName(notices[0].cause), "update_available");
  EXPECT_THAT(status.Headline(kStartWall, kStart),
              HasSubstr("Version 0.1.5 ist verfügbar: Rechtsklick, „Update installieren (0.1.5)“."));
  // Found again at the next check: not told again.
  status.UpdateAvailable("0.1.5");
  EXPECT_THAT(status.TakeNotices(kStart + 1min), IsEmpty());

  // The first progress report is what takes the version out of the offer, even with zero bytes
  // loaded.
  status.UpdateLoading(0, 1000);
  EXPECT_EQ(status.OfferedUpdate(), std::nullopt) << "no second download while one runs";
  status.UpdateLoading(427, 1000);
  // 427 of 1000 bytes are 42.7 percent, shown as 42: the fraction is cut off, not rounded. 100 %
  // therefore appears only once the download is complete.
  EXPECT_EQ(status.Tooltip(kStartWall, kStart), "Ambervale Watcher läuft\nUpdate wird geladen: 42 %");
  EXPECT_THAT(status.Headline(kStartWall, kStart), HasSubstr("Update 0.1.5 wird geladen: 42 %"));
  status.UpdateAvailable("0.1.6");  // a newer one meanwhile waits for this one's end
  EXPECT_THAT(status.Headline(kStartWall, kStart), HasSubstr("Update 0.1.5 wird geladen"));

  status.UpdateFailed("Die geladene Datei stimmt nicht mit der angekündigten überein.");
  notices = status.TakeNotices(kStart + 2min);
  // Exactly one notification: the 0.1.6 reported during the download has raised none. The version
  // offered again below is 0.1.5, so the newer one has to be reported anew to be offered.
  ASSERT_EQ(notices.size(), 1u);
  // The reason is set in between two sentences of the notification as it stands, so it must bring
  // its own full stop.
  EXPECT_EQ(notices[0], (TrayNotice{TrayCause::kUpdateFailed, "Update nicht installiert",
                                    "Das Update 0.1.5 wurde nicht installiert: Die geladene Datei stimmt nicht mit "
                                    "der angekündigten überein. Die installierte Version läuft weiter."}));
  EXPECT_EQ(trayCauseName(notices[0].cause), "update_failed");
  EXPECT_EQ(status.OfferedUpdate(), "0.1.5");
  // The line about the download has to go with the failure, or the tooltip would keep showing 42
  // %.
  EXPECT_EQ(status.Tooltip(kStartWall, kStart), "Ambervale Watcher läuft");
  EXPECT_EQ(status.Look(kStart), TrayLook::kWell);

  // Offered anew, the newer version is told once; its setup starts.
  status.UpdateAvailable("0.1.6");
  notices = status.TakeNotices(kStart + 3min);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0].text, HasSubstr("Version 0.1.6 ist verfügbar"));
  status.UpdateLoading(1000, 1000);
  EXPECT_EQ(status.Tooltip(kStartWall, kStart), "Ambervale Watcher läuft\nUpdate wird geladen: 100 %");
  status.UpdateInstalling();
  // Installing replaces the first line instead of adding a second one, since the watcher is about
  // to be stopped.
  EXPECT_EQ(status.Tooltip(kStartWall, kStart), "Ambervale Watcher: Update 0.1.6 wird installiert …");
  EXPECT_EQ(status.OfferedUpdate(), std::nullopt);
  EXPECT_THAT(status.TakeNotices(kStart + 4min), IsEmpty());
}

// Progress, failure and setup mean nothing before an update is offered.
TEST(TrayStatusTest, NoUpdateWithoutAnOffer) {
  // The calls come in the order of a real update, but without UpdateAvailable there is no version
  // to speak of. Each must leave the state untouched: no progress in the tooltip and no
  // notification about a failure that would have to name a version.
  TrayStatus status(kStart, {});
  status.UpdateLoading(5, 10);
  status.UpdateInstalling();
  status.UpdateFailed("Die Datei konnte nicht geladen werden.");
  EXPECT_EQ(status.OfferedUpdate(), std::nullopt);
  EXPECT_THAT(status.TakeNotices(kStart), IsEmpty());
  EXPECT_EQ(status.Tooltip(kStartWall, kStart), "Ambervale Watcher läuft");
}

}  // namespace
}  // namespace tray
