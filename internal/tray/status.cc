/*
 * Turns what the watcher reports about its start, polls, market fetches and updates into the
 * German texts and the icon state that the player sees. The reporting methods only store state;
 * Look, Tooltip, Headline and Overview work out their answer from it on each call, so an answer
 * can change merely because time has passed. TakeNotices is the exception among the readers: it
 * hands out each due notice and marks or clears it. Wall time is used for the times shown in
 * texts, monotonic time for how long a condition has lasted. The free functions build the labels,
 * questions and results for restoring a copy.
 */
#include "internal/tray/status.h"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tray {

namespace {

// How long ago t was: "gerade eben", "vor 5 Minuten", "vor 3 Stunden",
// "vor 2 Tagen".
std::string ageText(base::Time t, base::Time wallNow) {
  // Divisions below cut off, so 119 seconds read "vor 1 Minute". A time later than wallNow gives a
  // negative number and also reads "gerade eben".
  const int64_t seconds = wallNow.Unix() - t.Unix();
  const auto ago = [](int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("vor {} {}", n, n == 1 ? one : many);
  };
  if (seconds < 60) return "gerade eben";
  if (seconds < 3600) return ago(seconds / 60, "Minute", "Minuten");
  // Hours run on to 47, so the count of days starts at 2: 172799 seconds are 47 hours, 172800 are
  // 2 days.
  if (seconds < 48 * 3600) return ago(seconds / 3600, "Stunde", "Stunden");
  return ago(seconds / 86400, "Tag", "Tagen");
}

// Each line of text broken at spaces so that no line is longer than width
// characters (a longer word stays whole): the status window is read, and
// copied, line by line.
std::string wrapped(std::string_view text, size_t width) {
  std::string out;
  size_t column = 0;  // characters on the current line
  // Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx): "für" has 4 bytes but
  // counts as 3. Counting bytes would break lines with umlauts too early.
  const auto chars = [](std::string_view word) {
    return static_cast<size_t>(std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  while (!text.empty()) {
    const size_t end = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, end);
    const size_t n = chars(word);
    // The 1 is the space before the word. With width 80 and 75 characters on the line, a word of 4
    // still fits (80) and one of 5 moves to the next line. At column 0 no break is made, which is
    // how an overlong word stays whole without an empty line before it.
    if (column > 0 && column + 1 + n > width) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += n;
    if (end == std::string_view::npos) break;
    // Line feeds of the text itself are kept, and two in a row leave an empty line: the empty word
    // between them adds nothing at column 0. For the same reason spaces at the start of a line are
    // dropped, so indented text must not go through here.
    if (text[end] == '\n') {
      out += '\n';
      column = 0;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

// The headline's width in characters.
constexpr size_t kHeadlineWidth = 80;

// "1 Stunde", "2 Stunden und 5 Minuten", "3 Minuten", "400 Tage": how far a
// clock is off, to the minute (to the day from two days on).
std::string clockAmount(base::Duration offset) {
  const auto minutes = std::chrono::round<std::chrono::minutes>(std::chrono::abs(offset)).count();
  // Adding half a day rounds to the nearest day: 3600 minutes (two and a half days) give (3600 +
  // 720) / 1440 = 3. From here down minutes is less than 2880, so the hours end at 47.
  if (minutes >= 2 * 24 * 60) return fmt::format("{} Tage", (minutes + 12 * 60) / (24 * 60));
  const auto unit = [](int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  const int64_t hours = minutes / 60;
  const int64_t rest = minutes % 60;
  if (hours == 0) return unit(rest, "Minute", "Minuten");
  if (rest == 0) return unit(hours, "Stunde", "Stunden");
  return unit(hours, "Stunde", "Stunden") + " und " + unit(rest, "Minute", "Minuten");
}

}  // namespace

std::string accountLabel(std::string_view account, const std::vector<std::string>& characters) {
  // Without known characters the dash would have nothing after it, so the account's name stands
  // alone.
  if (characters.empty()) return std::string(account);
  return fmt::format("{} \u2013 {}", account, fmt::join(characters, ", "));
}

std::string_view trayCauseName(TrayCause cause) {
  // There is no default case, so that a compiler that checks switches over enums can report a
  // cause added without a name. The return after the switch is for values outside the enumerators.
  switch (cause) {
    case TrayCause::kDeviceUncoupled:
      return "device_uncoupled";
    case TrayCause::kUploadsFailing:
      return "uploads_failing";
    case TrayCause::kStartFailed:
      return "start_failed";
    case TrayCause::kPreviousRunUnclean:
      return "previous_run_unclean";
    case TrayCause::kNoAddonFile:
      return "no_addon_file";
    case TrayCause::kCouplingAnewFailed:
      return "coupling_anew_failed";
    case TrayCause::kClockOff:
      return "clock_off";
    case TrayCause::kBrokenGameSave:
      return "broken_game_save";
    case TrayCause::kUpdateAvailable:
      return "update_available";
    case TrayCause::kUpdateFailed:
      return "update_failed";
    case TrayCause::kAddonNotSaving:
      return "addon_not_saving";
  }
  return "unknown";
}

std::string LocalTimeText(base::Time at, base::Time wallNow) {
  // "2026-12-15T14:32:05+01:00", in the offset of wallNow.
  const std::string local = at.In(wallNow.OffsetSeconds()).FormatRFC3339();
  // Both texts are in wallNow's offset, so their first 10 characters are comparable as calendar
  // days. A time late yesterday therefore gets its date even when it is only minutes ago.
  const std::string today = wallNow.FormatRFC3339();
  const std::string clock = local.substr(11, 5);
  if (local.compare(0, 10, today, 0, 10) == 0) return clock;
  // Characters 8-9 are the day and 5-6 the month: the example above becomes "15.12. 14:32". The
  // year is not shown.
  return fmt::format("{}.{}. {}", local.substr(8, 2), local.substr(5, 2), clock);
}

namespace {

// "5. Januar 18:04", in the offset of wallNow.
std::string dayAndClock(base::Time at, base::Time wallNow) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Januar",    "Februar", "März",     "April",
                                                               "Mai",       "Juni",    "Juli",     "August",
                                                               "September", "Oktober", "November", "Dezember"};
  // "2026-12-15T14:32:05+01:00"
  const std::string local = at.In(wallNow.OffsetSeconds()).FormatRFC3339();
  // stoi drops the leading zero, so "05" is shown as "5.".
  const int day = std::stoi(local.substr(8, 2));
  const int month = std::stoi(local.substr(5, 2));
  // Months count from 1 and the array from 0, so "01" picks entry 0, Januar. at() throws for a
  // month outside 1 to 12 rather than reading past the array.
  return fmt::format("{}. {} {}", day, kMonths.at(static_cast<size_t>(month - 1)), local.substr(11, 5));
}

}  // namespace

// Entries stay grouped by account in the order of choices, and only the copies within an account
// are sorted. An entry's account is the index into choices, so a caller must look it up in the
// same, unchanged list.
std::vector<RestoreEntry> RestoreEntries(const std::vector<RestoreChoice>& choices, base::Time wallNow) {
  std::vector<RestoreEntry> entries;
  for (size_t i = 0; i < choices.size(); ++i) {
    // Pointers into choices, which outlives them: they let the copies be reordered without
    // changing the caller's list.
    std::vector<const runner::RestoreCopy*> copies;
    for (const runner::RestoreCopy& copy : choices[i].copies) copies.push_back(&copy);
    // Newest first; RestoreCopies lists the others oldest first.
    std::ranges::reverse(copies);
    // Stable, so that copies with the same time keep the reversed order from the line above: of
    // two equal ones, the one listed later comes first.
    std::ranges::stable_sort(copies, std::greater<>(), &runner::RestoreCopy::At);
    for (const runner::RestoreCopy* copy : copies) {
      const std::string when = dayAndClock(copy->At, wallNow);
      // The last good game save is named as such whatever its kind. Of the others, kRestore copies
      // get one wording and all remaining kinds the other.
      std::string label = copy->LastGoodGameSave ? fmt::format("Letzter guter Spielstand ({})", when)
                          : copy->Kind == localfiles::BackupKind::kRestore
                              ? fmt::format("{} (vor dem Wiederherstellen)", when)
                              : fmt::format("{} (vor dem Umschreiben)", when);
      entries.push_back({.account = i, .copy = copy->Name, .label = std::move(label)});
    }
  }
  return entries;
}

std::string RestoreQuestion(std::string_view account, std::string_view label) {
  return fmt::format(
      "AmberVale.lua von {} aus der Kopie „{}“ wiederherstellen?\n\nDie jetzige Datei wird vorher als Kopie "
      "aufgehoben. WoW muss dafür beendet sein.",
      account, label);
}

std::string RestoreOutcomeText(const base::Result<runner::Restored>& outcome, std::string_view account,
                               std::string_view label) {
  if (outcome) {
    std::string text =
        fmt::format("AmberVale.lua von {} aus der Kopie „{}“ wiederhergestellt:\n{}", account, label, outcome->Target);
    // The second paragraph appears only when a replaced file was kept, as Kept is otherwise empty
    // and there is no path to name.
    if (!outcome->Kept.empty()) text += fmt::format("\n\nDie ersetzte Datei liegt als Kopie in\n{}", outcome->Kept);
    return text;
  }
  // A running WoW is something the player can end, so it gets its own text that names the program.
  // Other errors are shown with their message.
  if (const auto* running = outcome.error().As<runner::WoWRunning>()) {
    return runner::WoWRunningText(running->Executable);
  }
  return fmt::format("AmberVale.lua von {} konnte nicht wiederhergestellt werden: {}", account,
                     outcome.error().message());
}

// Setting wowRoots_, even to an empty list, is what marks the watcher as running: until then the
// headline says it is starting and a missing addon file is not reported.
void TrayStatus::Running(std::vector<std::string> wowRoots, base::Time lastUpload) {
  wowRoots_ = std::move(wowRoots);
  // Only moves forward, so an older stored time cannot replace that of an upload already seen by
  // PollFinished.
  if (lastUpload > lastUpload_) lastUpload_ = lastUpload;
}

const std::vector<std::string>& TrayStatus::WoWRoots() const {
  // Static, because the method returns a reference and a local empty list would be gone after the
  // return.
  static const std::vector<std::string> none;
  return wowRoots_ ? *wowRoots_ : none;
}

void TrayStatus::PreviousRunUnclean() { previousRunUnclean_ = true; }

void TrayStatus::CouplingAnewFailed() { couplingAnewFailed_ = true; }

// Cuts trailing line ends and spaces, since the text ends the headline and the notice. Even a text
// of nothing but blanks counts as a failed start, because the optional is then set to an empty
// string.
void TrayStatus::StartFailed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  startFailure_ = std::string(text);
}

void TrayStatus::PollFinished(const runner::PollSummary& summary, base::Time wallNow, MonoTime now) {
  // Stays true once set: an addon file that disappears later does not bring up the notice about a
  // missing one.
  if (summary.AccountsFound > 0) addonFileSeen_ = true;
  // This comes before the check for refusals, so a poll with both an upload and a real refusal
  // ends as uncoupled. With 2 unauthorized answers of which 2 are blamed on the request, the state
  // stays as it is; with 3 against 2 it becomes uncoupled.
  if (summary.EventsUploaded + summary.NamesUploaded > 0) {
    lastUpload_ = wallNow;
    uncoupled_ = false;  // coupled again: the service took an upload
  }
  // Refused for the request's clock or signature: a new coupling would not help.
  if (summary.Unauthorized > summary.BlamedRequest) uncoupled_ = true;
  // Taken over from every poll and market fetch, so a zero offset ends the clock warning in the
  // headline.
  clockOffset_ = summary.ClockOffset;
  // The notice texts are made now, with this poll's time, and wait in the lists until TakeNotices
  // collects them.
  for (const runner::BrokenGameSave& broken : summary.BrokenSaves) {
    brokenSaves_.push_back(BrokenGameSaveNotice(broken, wallNow));
  }
  for (const runner::SilentAddon& silent : summary.SilentAddons) silentAddons_.push_back(SilentAddonNotice(silent));
  lastPollFailed_ = summary.Retryable > 0;
  if (!lastPollFailed_) {
    failingSince_.reset();
  } else if (!failingSince_) {
    // Set only by the first failing poll of a row, so the time measured is that of the whole row.
    // One poll without retryable failures resets it and the count starts afresh.
    failingSince_ = now;
  }
}

void TrayStatus::MarketFinished(const runner::MarketSummary& summary, MonoTime /*now*/) {
  clockOffset_ = summary.ClockOffset;
  // Compared as in PollFinished. A fetch that was rejected or can be retried says nothing about
  // the coupling and leaves uncoupled_ alone. The row of failing uploads is not touched here
  // either, as it belongs to the polls.
  if (summary.Unauthorized > summary.BlamedRequest) {
    uncoupled_ = true;
  } else if (summary.Rejected == 0 && summary.Retryable == 0) {
    uncoupled_ = false;  // a signed fetch went through
  }
}

void TrayStatus::UpdateAvailable(std::string version) {
  // A download or a setup under way goes on with what it was offered.
  if (updatePhase_ == UpdatePhase::kLoading || updatePhase_ == UpdatePhase::kInstalling) return;
  // The phases go from kNone to kOffered, kLoading and kInstalling, and UpdateFailed leads back to
  // kOffered. A newer version may replace one that is merely offered.
  updatePhase_ = UpdatePhase::kOffered;
  updateVersion_ = std::move(version);
}

void TrayStatus::UpdateLoading(int64_t bytes, int64_t total) {
  // Progress without an offer is ignored, as there would be no version to name.
  if (updatePhase_ == UpdatePhase::kNone) return;
  updatePhase_ = UpdatePhase::kLoading;
  // The clamp keeps the result within 0 to 100 even if more bytes arrive than announced; 5 of 8
  // bytes give 62. An unknown total (0 or less) shows 0 and avoids a division by zero.
  updatePercent_ = total > 0 ? static_cast<int>(std::clamp<int64_t>(bytes, 0, total) * 100 / total) : 0;
}

void TrayStatus::UpdateInstalling() {
  if (updatePhase_ != UpdatePhase::kNone) updatePhase_ = UpdatePhase::kInstalling;
}

void TrayStatus::UpdateFailed(std::string_view reason) {
  if (updatePhase_ == UpdatePhase::kNone) return;
  // Back to offered, so the player can try the same version again from the menu.
  updatePhase_ = UpdatePhase::kOffered;
  updatePercent_ = 0;
  // The text is built at once because updateVersion_ may name another version by the time the
  // notice is taken. The reason is followed directly by another sentence, so it must bring its own
  // full stop.
  updateFailures_.push_back(
      {TrayCause::kUpdateFailed, "Update nicht installiert",
       fmt::format("Das Update {} wurde nicht installiert: {} Die installierte Version läuft weiter.", updateVersion_,
                   reason)});
}

std::optional<std::string> TrayStatus::OfferedUpdate() const {
  if (updatePhase_ != UpdatePhase::kOffered) return std::nullopt;
  return updateVersion_;
}

// Headline quotes this text as the menu entry to choose, so the wording has one source.
std::string TrayStatus::UpdateMenuText(std::string_view version) {
  return fmt::format("Update installieren ({})", version);
}

bool TrayStatus::uploadsFailingLong(MonoTime now) const {
  // The texts say "über einer Stunde" in words, so a change of kUploadsFailingNotice means
  // changing them too.
  return failingSince_ && now - *failingSince_ >= kUploadsFailingNotice;
}

bool TrayStatus::addonFileMissingLong(MonoTime now) const {
  // Measured from start_, not from the call of Running. The texts say "zehn Minuten" in words and
  // have to match kNoAddonFileNotice.
  return wowRoots_ && !addonFileSeen_ && now - start_ >= kNoAddonFileNotice;
}

TrayLook TrayStatus::Look(MonoTime now) const {
  // Only states that need the player or have lasted long count. A single failed poll or a wrong
  // clock leaves the icon as it is.
  const bool attention = startFailure_ || uncoupled_ || uploadsFailingLong(now) || addonFileMissingLong(now);
  return attention ? TrayLook::kAttention : TrayLook::kWell;
}

std::string TrayStatus::Tooltip(base::Time wallNow, MonoTime now) const {
  // The first match wins, so the order is the ranking. A running update hides even a lost coupling
  // here, while Look still shows attention and Headline gives both.
  if (startFailure_) return "Ambervale Watcher: Start fehlgeschlagen";
  // What the player has just asked for comes first.
  if (updatePhase_ == UpdatePhase::kLoading) {
    return fmt::format("Ambervale Watcher läuft\nUpdate wird geladen: {} %", updatePercent_);
  }
  if (updatePhase_ == UpdatePhase::kInstalling) {
    return fmt::format("Ambervale Watcher: Update {} wird installiert …", updateVersion_);
  }
  if (uncoupled_) {
    return "Ambervale Watcher: Gerät nicht mehr gekoppelt\nNeuen Code auf der Konto-Seite erzeugen, dann "
           "„Neu koppeln …“";
  }
  if (uploadsFailingLong(now)) return "Ambervale Watcher: Uploads schlagen seit über einer Stunde fehl";
  if (addonFileMissingLong(now)) return "Ambervale Watcher: keine AmberVale.lua gefunden";
  std::string tip = "Ambervale Watcher läuft";
  if (lastPollFailed_) return tip + "\nDienst nicht erreichbar, neuer Versuch folgt";
  // A zero time means no upload is known, and the line is left out.
  if (!lastUpload_.IsZero()) tip += "\nLetzter Upload: " + LocalTimeText(lastUpload_, wallNow);
  return tip;
}

TrayNotice BrokenGameSaveNotice(const runner::BrokenGameSave& broken, base::Time wallNow) {
  std::string text =
      fmt::format("Die Datei AmberVale.lua von {} ist beim Speichern des Spiels kaputtgegangen.", broken.Account);
  // Both the time and the path are needed for the instructions. Lacking either, the text says that
  // there is no copy.
  if (broken.CopyAt && !broken.CopyPath.empty()) {
    text += fmt::format(
        " Eine Kopie von {} ist da: {}. Beende WoW und kopiere sie an die Stelle von {} (unter dem Namen "
        "AmberVale.lua).",
        LocalTimeText(*broken.CopyAt, wallNow), broken.CopyPath, broken.Path);
  } else {
    text += " Eine Kopie davon hat der Watcher nicht.";
  }
  return {TrayCause::kBrokenGameSave, "AmberVale.lua kaputtgegangen", std::move(text)};
}

TrayNotice SilentAddonNotice(const runner::SilentAddon& silent) {
  static_assert(runner::kSilentAddonLogouts == 3, "the text says how many logouts");
  return {TrayCause::kAddonNotSaving, "AmberVale speichert nicht",
          fmt::format("Bei {} hat WoW beim Abmelden dreimal die Addon-Daten gespeichert, AmberVale.lua aber nicht. "
                      "Ist das Addon aktiviert? Sieh bei der Charakterauswahl unter „AddOns“ nach, ob AmberVale "
                      "angehakt ist.",
                      silent.Account)};
}

// Every folder it looked in, "A", "A und B", "A, B und C".
std::string TrayStatus::foldersText() const {
  const std::vector<std::string>& roots = WoWRoots();
  std::string folders = roots.empty() ? std::string() : roots.front();
  for (size_t i = 1; i < roots.size(); ++i) folders += (i + 1 == roots.size() ? " und " : ", ") + roots[i];
  return folders;
}

std::string TrayStatus::noAddonFileText() const {
  const std::vector<std::string>& roots = WoWRoots();
  // One folder is set by wow_root alone; with several, the question has to name extra_wow_roots as
  // well. With no folder the name stays empty.
  if (roots.size() <= 1) {
    return fmt::format(
        "Unter {} gibt es zehn Minuten nach dem Start keine AmberVale.lua. Ist der WoW-Ordner "
        "richtig (wow_root in {})? Das Addon speichert erst beim Ausloggen.",
        roots.empty() ? std::string() : roots.front(), places_.configPath);
  }
  return fmt::format(
      "Unter {} gibt es zehn Minuten nach dem Start keine AmberVale.lua. Sind die WoW-Ordner "
      "richtig (wow_root und extra_wow_roots in {})? Das Addon speichert erst beim Ausloggen.",
      foldersText(), places_.configPath);
}

std::string TrayStatus::Headline(base::Time /*wallNow*/, MonoTime now) const {
  // The state comes first and the update is added as a further line, so neither hides the other.
  // Wrapping comes last, so that it covers both and long folder paths too.
  std::string text = headlineText(now);
  if (updatePhase_ == UpdatePhase::kOffered) {
    text +=
        fmt::format("\nVersion {} ist verfügbar: Rechtsklick, „{}“.", updateVersion_, UpdateMenuText(updateVersion_));
  } else if (updatePhase_ == UpdatePhase::kLoading) {
    text += fmt::format("\nUpdate {} wird geladen: {} %", updateVersion_, updatePercent_);
  } else if (updatePhase_ == UpdatePhase::kInstalling) {
    text += fmt::format("\nUpdate {} wird installiert; der Watcher startet danach neu.", updateVersion_);
  }
  return wrapped(text, kHeadlineWidth);
}

std::string TrayStatus::headlineText(MonoTime now) const {
  // Ranked like the tooltip, without the update phases, which Headline adds itself.
  if (startFailure_) return "Der Watcher konnte nicht starten:\n" + *startFailure_;
  if (uncoupled_) {
    return "Gerät nicht mehr gekoppelt.\nDer Ambervale-Dienst lehnt die Uploads dieses Geräts ab.\n"
           "So geht es weiter: auf der Konto-Seite von Ambervale einen neuen Kopplungscode erzeugen, dann "
           "Rechtsklick auf das Ambervale-Symbol und „Neu koppeln …“ wählen.";
  }
  if (uploadsFailingLong(now)) {
    return "Uploads schlagen seit über einer Stunde fehl.\nDer Watcher erreicht den Ambervale-Dienst nicht "
           "(Dienst oder Netzwerk). Er versucht es weiter; es geht nichts verloren. Hält es an, die "
           "Internetverbindung prüfen.";
  }
  if (addonFileMissingLong(now)) {
    return fmt::format(
        "Keine AmberVale.lua gefunden.\nUnter {} liegt zehn Minuten nach dem Start keine Datei des "
        "Addons. Ist der WoW-Ordner richtig (wow_root in {})? Das Addon speichert erst beim "
        "Ausloggen oder bei /reload.",
        foldersText(), places_.configPath);
  }
  // Without roots the watcher has neither started nor failed. This has to come before the lines
  // below, which would otherwise report that all is well.
  if (!wowRoots_) return "Der Watcher startet …";
  if (lastPollFailed_)
    return "Alles in Ordnung.\nDer Ambervale-Dienst ist gerade nicht erreichbar, neuer Versuch folgt.";
  if (clockOffset_ != base::Duration{0}) {
    // Reuses the notice's text, so the amount and direction of the error read the same in both
    // places.
    return "Alles in Ordnung, nur geht die Uhr dieses PCs falsch.\n" + notice(TrayCause::kClockOff).text;
  }
  return "Alles in Ordnung: Der Watcher läuft und lädt neue Daten hoch.";
}

std::string TrayStatus::Overview(const std::vector<TrayAccount>& accounts, base::Time wallNow, MonoTime now) const {
  std::string out = Headline(wallNow, now) + "\n";
  if (accounts.empty()) out += "\nAccounts: noch keine AmberVale.lua gefunden";
  for (const TrayAccount& a : accounts) {
    out += "\nAccount " + accountLabel(a.Account, a.Characters);
    out += "\n  Letzter Upload: ";
    out += a.LastUpload.IsZero() ? std::string("noch keiner") : LocalTimeText(a.LastUpload, wallNow);
    out += "\n  Offene Events:  ";
    // No value and zero are different: the first means the number could not be found out, the
    // second that nothing is waiting.
    if (!a.OpenEvents) {
      out += "unbekannt (Datei gerade nicht lesbar)";
    } else if (*a.OpenEvents == 0) {
      out += "keine";
    } else {
      out += fmt::format("{} (gehen mit dem nächsten Upload)", *a.OpenEvents);
    }
    out += "\n  Marktdaten:     ";
    if (a.MarketAt.IsZero()) {
      out += "noch keine";
    } else {
      // Time and age use the same wallNow and so agree, as in "Stand 14:32 (vor 5 Minuten)".
      out += fmt::format("Stand {} ({})", LocalTimeText(a.MarketAt, wallNow), ageText(a.MarketAt, wallNow));
    }
  }
  return out;
}

std::string TrayStatus::StateText(base::Time wallNow, MonoTime now) const {
  std::string tip = Tooltip(wallNow, now);
  // Puts the tooltip on one line. The replacement contains no line feed, so searching on from the
  // same position cannot find it again and the loop ends.
  for (size_t at = tip.find('\n'); at != std::string::npos; at = tip.find('\n', at)) tip.replace(at, 1, " / ");
  return fmt::format("Symbol:  {}\nTooltip: {}\n{}",
                     Look(now) == TrayLook::kAttention ? "mit rotem Ausrufezeichen" : "alles in Ordnung", tip,
                     Headline(wallNow, now));
}

// Builds the text from the current state, so it must be called while the cause holds: the clock's
// amount or the update's version is read at that moment.
TrayNotice TrayStatus::notice(TrayCause cause) const {
  switch (cause) {
    case TrayCause::kDeviceUncoupled:
      return {cause, "Gerät nicht mehr gekoppelt",
              "Der Ambervale-Dienst kennt dieses Gerät nicht mehr. Erzeuge auf der Konto-Seite einen neuen "
              "Kopplungscode, dann Rechtsklick auf das Ambervale-Symbol und „Neu koppeln …“ wählen."};
    case TrayCause::kUploadsFailing:
      return {cause, "Uploads schlagen fehl",
              "Seit über einer Stunde erreicht der Watcher den Ambervale-Dienst nicht (Dienst oder Netzwerk). "
              "Er versucht es weiter; es geht nichts verloren."};
    case TrayCause::kStartFailed:
      return {cause, "Ambervale Watcher konnte nicht starten", startFailure_.value_or("")};
    case TrayCause::kPreviousRunUnclean:
      return {cause, "Ambervale Watcher wurde unerwartet beendet",
              "Der letzte Lauf endete nicht ordnungsgemäß (Absturz oder erzwungenes Ende). Das Log liegt unter " +
                  places_.logPath + "."};
    case TrayCause::kNoAddonFile:
      return {cause, "Keine Addon-Daten gefunden", noAddonFileText()};
    case TrayCause::kClockOff:
      // A positive offset means that this PC's clock is behind: 125 minutes read "2 Stunden und 5
      // Minuten nach", the same amount below zero ends in "vor".
      return {cause, "Die Uhr des PCs geht falsch",
              fmt::format("Die Uhr dieses PCs geht {} {}. Der Watcher gleicht das aus; stelle die Uhr trotzdem "
                          "richtig: Windows-Einstellungen → Zeit und Sprache → Uhrzeit automatisch festlegen.",
                          clockAmount(clockOffset_), clockOffset_ > base::Duration{0} ? "nach" : "vor")};
    case TrayCause::kCouplingAnewFailed:
      return {cause, "Neu koppeln nicht abgeschlossen",
              "Der Watcher läuft mit der bisherigen Kopplung weiter. Erzeuge auf der Konto-Seite einen neuen "
              "Kopplungscode und wähle dann erneut „Neu koppeln …“."};
    case TrayCause::kUpdateAvailable:
      return {
          cause, "Update verfügbar",
          fmt::format("Version {} ist verfügbar – Rechtsklick auf das Symbol, „Update installieren“", updateVersion_)};
    case TrayCause::kBrokenGameSave:
    case TrayCause::kUpdateFailed:
      break;  // each with its own text: BrokenGameSaveNotice, UpdateFailed
    case TrayCause::kAddonNotSaving:
      break;  // one per account, with its own text: SilentAddonNotice
  }
  // The causes that break out above get an empty title and text, so their notices must come from
  // their own builders and not from here.
  return {cause, "", ""};
}

std::vector<TrayNotice> TrayStatus::TakeNotices(MonoTime now) {
  std::vector<TrayNotice> due;
  const auto raise = [&](TrayCause cause, bool holds) {
    // holds is tested first, so a cause is marked as raised only when it is really reported. After
    // that it stays marked: a state that ends and returns is not announced a second time.
    if (holds && raised_.insert(cause).second) due.push_back(notice(cause));
  };
  raise(TrayCause::kPreviousRunUnclean, previousRunUnclean_);
  raise(TrayCause::kStartFailed, startFailure_.has_value());
  raise(TrayCause::kDeviceUncoupled, uncoupled_);
  raise(TrayCause::kUploadsFailing, uploadsFailingLong(now));
  raise(TrayCause::kNoAddonFile, addonFileMissingLong(now));
  raise(TrayCause::kClockOff, clockOffset_ != base::Duration{0});
  // Cleared instead of marked in raised_, so each failed attempt to couple anew is announced.
  if (couplingAnewFailed_) {
    couplingAnewFailed_ = false;
    due.push_back(notice(TrayCause::kCouplingAnewFailed));
  }
  // The queued notices are handed over once and the lists emptied, or the next call would show
  // them again.
  due.insert(due.end(), brokenSaves_.begin(), brokenSaves_.end());
  brokenSaves_.clear();
  due.insert(due.end(), silentAddons_.begin(), silentAddons_.end());
  silentAddons_.clear();
  // Remembered by version, so that a new version is announced but one that is offered again after
  // a failure is not. The phase is tested first, which keeps a version from being marked while it
  // is not on offer.
  if (updatePhase_ == UpdatePhase::kOffered && updatesNoticed_.insert(updateVersion_).second) {
    due.push_back(notice(TrayCause::kUpdateAvailable));
  }
  // Failures follow the offer: if a version was offered and failed since the last call, the player
  // reads the two in that order.
  due.insert(due.end(), updateFailures_.begin(), updateFailures_.end());
  updateFailures_.clear();
  return due;
}

}  // namespace tray
