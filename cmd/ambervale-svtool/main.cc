// ambervale-svtool: inspects SavedVariables files with the watcher's own
// reader, writer and extraction.
//
//   ambervale-svtool check FILE    "ok", or the reader's error
//   ambervale-svtool lua FILE      every global in the writer's layout
//   ambervale-svtool sv FILE       the addon's data as JSON
//   ambervale-svtool payload FILE  the events body an upload would sign and send
//   ambervale-svtool decide FILE [--state STATE_FILE --account NAME]
//                                  whether an upload is due, and why
//   ambervale-svtool gaps FILE [ID...]        writes item name gaps into FILE
//   ambervale-svtool market FILE RESPONSE_JSON  writes market data into FILE
//   ambervale-svtool names FILE ID=NAME...    writes resolved item names into FILE,
//                                             as the addon does once the game knows them
//   ambervale-svtool restore --data DIR --wow DIR --account NAME [COPY]
//                                  lists the copies of the account's AmberVale.lua
//                                  in the data folder, or puts COPY back (only
//                                  while no program from the WoW folder runs);
//                                  NAME is the account's folder name, or the key
//                                  the watcher gives it where it is in several
//                                  versions ("12345678#1|<version folder>")
//
// Exit codes: 0 success, 1 unreadable or refused file, 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <charconv>
#include <iostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/walltime.h"
#include "internal/lifecycle/console.h"
#include "internal/localfiles/backups.h"
#include "internal/localfiles/state.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/runner/restore.h"
#include "internal/watcher/market.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/payload.h"
#include "internal/watcherclient/sv.h"

namespace {

using watcherclient::SavedVariables;

constexpr const char* kUsage =
    "usage: ambervale-svtool check|lua|sv|payload FILE | decide FILE [--state STATE_FILE --account NAME]"
    " | gaps FILE [ID...] | market FILE RESPONSE_JSON | names FILE ID=NAME...\n";
constexpr const char* kRestoreUsage = "usage: ambervale-svtool restore --data DIR --wow DIR --account NAME [COPY]\n";

// Through the standard streams, which show the text whole in a console
// (prepareStandardStreams).
void Write(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Ends the process at once. The parsed file (hundreds of thousands of
// tables for a large file) goes back to the system with the process, which
// is much cheaper than freeing it piece by piece.
[[noreturn]] void Exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void Fail(const base::Error& err) {
  Write(std::cerr, err.message());
  Write(std::cerr, "\n");
  Exit(1);
}

[[noreturn]] void Usage() {
  Write(std::cerr, kUsage);
  Exit(2);
}

void WriteIDs(base::JsonWriter& w, const std::vector<uint32_t>& ids) {
  w.BeginArray();
  for (uint32_t id : ids) w.Uint(id);
  w.EndArray();
}

// The addon's data as JSON with two-space indentation.
std::string SVToJSON(const SavedVariables& sv) {
  std::string out;
  base::JsonWriter w(out, {.indent = true});
  w.BeginObject();
  w.Key("format_version").Int(sv.FormatVersion);
  w.Key("player_name").String(sv.PlayerName);
  w.Key("last_scan_marker");
  if (sv.LastScanMarker) {
    w.BeginObject()
        .Key("timestamp")
        .Int(sv.LastScanMarker->Timestamp)
        .Key("content_hash")
        .String(sv.LastScanMarker->ContentHash)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("agh_events").Uint(sv.AGHEvents.size());
  w.Key("item_name_gaps");
  WriteIDs(w, sv.ItemNameGaps);
  w.Key("resolved_item_names").BeginObject();
  for (const auto& [id, name] : sv.ResolvedItemNames) w.Key(std::to_string(id)).String(name);
  w.EndObject();
  w.Key("resolved_realm");
  if (sv.ResolvedRealm) {
    w.BeginObject()
        .Key("name")
        .String(sv.ResolvedRealm->Name)
        .Key("source")
        .String(sv.ResolvedRealm->Source)
        .Key("updated_at")
        .Int(sv.ResolvedRealm->UpdatedAt)
        .Key("mismatch_logged")
        .Bool(sv.ResolvedRealm->MismatchLogged)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("inventory_snapshot");
  if (sv.InventorySnapshot) {
    w.BeginObject()
        .Key("taken_at")
        .Int(sv.InventorySnapshot->TakenAt)
        .Key("char_name")
        .String(sv.InventorySnapshot->CharName)
        .Key("bags")
        .Uint(sv.InventorySnapshot->Bags.size())
        .Key("bank")
        .Uint(sv.InventorySnapshot->Bank.size())
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  out += '\n';
  return out;
}

SavedVariables ParseOrFail(std::string_view data) {
  auto sv = watcherclient::ParseSavedVariables(data);
  if (!sv) Fail(sv.error());
  return std::move(*sv);
}

// The account's upload state as the account poll chooses it: only an entry
// that exists and has seen an accepted events upload counts.
std::optional<watcher::UploadState> StateFor(const std::string& statePath, std::string_view account) {
  auto state = localfiles::LoadState(statePath).record;
  if (!state) Fail(state.error());
  auto it = (*state)->Accounts.find(localfiles::accountStateKey(account));
  if (it == (*state)->Accounts.end() || !it->second.HasUploaded) return std::nullopt;
  return it->second.UploadState;
}

struct DecideArgs {
  std::string statePath;
  std::string account;
};

// --state and --account, both or neither.
DecideArgs ParseDecideArgs(const std::vector<std::string>& args) {
  DecideArgs parsed;
  std::ostringstream ignored;
  base::FlagSet fs("decide", ignored);
  fs.String(&parsed.statePath, "state", "state file");
  fs.String(&parsed.account, "account", "account folder name");
  if (!fs.Parse(args) || !fs.Args().empty() || parsed.statePath.empty() != parsed.account.empty()) Usage();
  return parsed;
}

[[noreturn]] void Decide(std::string_view data, const std::vector<std::string>& args) {
  const DecideArgs parsed = ParseDecideArgs(args);
  SavedVariables sv = ParseOrFail(data);
  std::optional<watcher::UploadState> state;
  if (!parsed.statePath.empty()) state = StateFor(parsed.statePath, parsed.account);
  auto [due, d] = watcherclient::ShouldUpload(sv, state ? &*state : nullptr);
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("upload").Bool(due);
  w.Key("upload_events").Bool(d.UploadEvents);
  w.Key("upload_names").Bool(d.UploadNames);
  w.Key("pending_name_ids");
  WriteIDs(w, d.PendingNameIDs);
  w.Key("reason").String(watcherclient::UploadReasonText(d.Reason));
  w.EndObject();
  Write(std::cout, out + "\n");
  Exit(0);
}

std::vector<uint32_t> ParseIDs(const std::vector<std::string>& args) {
  std::vector<uint32_t> ids;
  for (const auto& a : args) {
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), id);
    if (ec != std::errc() || end != a.data() + a.size() || a.empty()) Usage();
    ids.push_back(id);
  }
  return ids;
}

// The IDs are the service's open gaps; none is a valid answer, and the file's
// own gaps are still filtered and written.
[[noreturn]] void Gaps(const std::string& path, std::string_view data, const std::vector<std::string>& args) {
  std::vector<uint32_t> serviceGaps = ParseIDs(args);
  auto written = watcherclient::WriteNameGapsToSV(path, data, serviceGaps);
  if (!written) Fail(written.error());
  std::string out;
  base::JsonWriter w(out);
  WriteIDs(w, *written);
  Write(std::cout, out + "\n");
  Exit(0);
}

// ID=NAME arguments: a valid item ID and a name that is not empty.
std::vector<std::pair<uint32_t, std::string>> ParseNames(const std::vector<std::string>& args) {
  std::vector<std::pair<uint32_t, std::string>> names;
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq + 1 == a.size()) Usage();
    const std::vector<uint32_t> id = ParseIDs({a.substr(0, eq)});
    if (id.front() == 0) Usage();
    names.emplace_back(id.front(), a.substr(eq + 1));
  }
  return names;
}

// Stores the names under resolved_item_names with integer keys, as the addon
// does; a string key for the same ID, which the reader would prefer, goes.
// Prints the IDs written.
[[noreturn]] void Names(const std::string& path, std::string_view data, const std::vector<std::string>& args) {
  SavedVariables sv = ParseOrFail(data);
  lua::LuaTablePtr names;
  if (auto existing = lua::Get(sv.RawRoot, "resolved_item_names")) names = existing->AsTable().value_or(nullptr);
  if (!names) {
    names = lua::newLuaTable();
    sv.RawRoot->Entries.insert_or_assign(lua::LuaString("resolved_item_names"), lua::LuaValue::OfTable(names));
  }
  std::vector<uint32_t> ids;
  for (auto& [id, name] : ParseNames(args)) {
    names->Entries.erase(lua::LuaString(std::to_string(id)));
    names->IntEntries.insert_or_assign(id, lua::LuaValue::OfString(std::move(name)));
    ids.push_back(id);
  }
  if (auto written = watcherclient::writeSavedVariablesFile(path, sv.RawRoot); !written) Fail(written.error());
  std::string out;
  base::JsonWriter w(out);
  WriteIDs(w, ids);
  Write(std::cout, out + "\n");
  Exit(0);
}

[[noreturn]] void Market(const std::string& path, std::string_view data, const std::string& responsePath) {
  auto text = base::ReadFile(responsePath);
  if (!text) Fail(base::Wrapf(text.error(), "read {}", responsePath));
  auto decoded = watcher::DecodeMarketResponse(*text);
  if (!decoded) Fail(base::Wrapf(decoded.error(), "decode market response"));
  const watcher::MarketResponse& response = *decoded;
  SavedVariables sv = ParseOrFail(data);
  auto ctx = watcherclient::ContextHouse(sv);
  if (!ctx) Fail(base::Error("no house context"));
  auto result = watcherclient::WriteMarketDataToSV(path, data, response, ctx->houseKey, ctx->ruleset);
  if (!result) Fail(result.error());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject()
      .Key("house_id")
      .String(result->HouseID)
      .Key("items")
      .Int(result->ItemCount)
      .Key("houses")
      .Int(result->HouseCount)
      .EndObject();
  Write(std::cout, out + "\n");
  Exit(0);
}

// The bytes of the file to inspect, read (not mapped, so that a file another
// program shortens meanwhile cannot end the tool with SIGBUS) with the
// watcher's own reader. They are never freed (see Exit).
std::string_view Input(const std::string& path) {
  static base::FileBytes bytes;
  auto file = base::ReadFileBytes(path);
  if (!file) Fail(base::Wrapf(file.error(), "read {}", path));
  bytes = std::move(*file);
  return bytes.view();
}

[[noreturn]] void Run(std::string_view command, const std::string& path, const std::vector<std::string>& args) {
  const std::string_view data = Input(path);

  if (command == "sv") {
    Write(std::cout, SVToJSON(ParseOrFail(data)));
    Exit(0);
  }
  if (command == "payload") {
    SavedVariables sv = ParseOrFail(data);
    auto built = watcherclient::BuildEventsPayload(sv, false);
    if (!built) Fail(built.error());
    Write(std::cout, built->JSON + "\n");
    Exit(0);
  }
  if (command == "decide") Decide(data, args);
  if (command == "gaps") Gaps(path, data, args);
  if (command == "market") Market(path, data, args.front());
  if (command == "names") Names(path, data, args);

  auto globals = lua::ParseLua(data);
  if (!globals) Fail(globals.error());
  if (command == "check") {
    Write(std::cout, "ok\n");
    Exit(0);
  }
  // LuaGlobals iterates in ascending byte order of the names.
  std::string out;
  for (const auto& [name, value] : *globals) {
    auto text = lua::FormatLuaAssignment(name, value);
    if (!text) Fail(text.error());
    out += *text;
  }
  Write(std::cout, out);
  Exit(0);
}

struct RestoreArgs {
  std::string dataDir;
  std::string wowRoot;
  std::string account;
  std::string copy;  // empty: list the copies
};

RestoreArgs ParseRestoreArgs(const std::vector<std::string>& args) {
  RestoreArgs parsed;
  std::ostringstream ignored;
  base::FlagSet fs("restore", ignored);
  fs.String(&parsed.dataDir, "data", "data folder (where state.json lies)");
  fs.String(&parsed.wowRoot, "wow", "WoW folder");
  fs.String(&parsed.account, "account", "account folder name");
  if (!fs.Parse(args) || fs.Args().size() > 1 || parsed.dataDir.empty() || parsed.wowRoot.empty() ||
      parsed.account.empty()) {
    Write(std::cerr, kRestoreUsage);
    Exit(2);
  }
  if (!fs.Args().empty()) parsed.copy = fs.Args().front();
  return parsed;
}

// Lists the account's copies, or puts one back (runner::RestoreBackup):
// only while no program from the WoW folder runs, since the game would
// overwrite the file at its next save; the file it replaces is kept as a
// copy first. The account is a key of any version folder the watcher
// watches, or a folder name found in one version only.
[[noreturn]] void Restore(const std::vector<std::string>& args) {
  const RestoreArgs parsed = ParseRestoreArgs(args);
  const std::vector<std::string> roots = {parsed.wowRoot};
  auto account = runner::FindRestoreAccount(parsed.dataDir, roots, parsed.account);
  if (!account) {
    if (const auto* ambiguous = account.error().As<runner::AmbiguousAccount>()) {
      Write(std::cerr, fmt::format("{} gibt es in mehreren WoW-Versionen. Gib bei --account eins davon an: {}\n",
                                   parsed.account, fmt::join(ambiguous->Keys, ", ")));
      Exit(1);
    }
    Fail(account.error());
  }
  const std::string& dir = account->BackupDir;
  auto copies = runner::RestoreCopies(dir);
  if (!copies) Fail(copies.error());
  if (copies->empty()) {
    Write(std::cerr, fmt::format("Für {} gibt es keine Kopie von AmberVale.lua in {}.\n", parsed.account, dir));
    Exit(1);
  }
  if (parsed.copy.empty()) {
    std::string out = fmt::format("Kopien von AmberVale.lua für {} in {}:\n", parsed.account, dir);
    for (const runner::RestoreCopy& copy : *copies) out += "  " + copy.Name + "\n";
    Write(std::cout, out);
    Exit(0);
  }
  auto restored = runner::RestoreBackup(*account, parsed.copy, {.WoWRoots = roots});
  if (!restored) {
    if (restored.error().Is(runner::ErrUnknownCopy())) {
      Write(std::cerr, fmt::format("Eine Kopie {} gibt es für {} nicht; ohne Namen zeigt restore die Kopien.\n",
                                   parsed.copy, parsed.account));
      Exit(1);
    }
    if (const auto* running = restored.error().As<runner::WoWRunning>()) {
      Write(std::cerr, runner::WoWRunningText(running->Executable) + "\n");
      Exit(1);
    }
    Fail(restored.error());
  }
  std::string out = fmt::format("AmberVale.lua von {} aus der Kopie {} wiederhergestellt: {}\n", parsed.account,
                                parsed.copy, restored->Target);
  if (!restored->Kept.empty()) out += fmt::format("Die ersetzte Datei liegt als Kopie in {}\n", restored->Kept);
  Write(std::cout, out);
  Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The writer's bytes exactly: no line feed becomes CR LF on the way out;
  // a console shows them as text.
  lifecycle::prepareStandardStreams();
  // Paths as given, also where they are not in the ANSI code page.
  const std::vector<std::string> all = lifecycle::commandLineArguments(argc, argv);
  if (!all.empty() && all[0] == "restore") Restore(std::vector<std::string>(all.begin() + 1, all.end()));
  if (all.size() < 2) Usage();
  const std::string_view command = all[0];
  const std::vector<std::string> args(all.begin() + 2, all.end());
  const bool single = command == "check" || command == "lua" || command == "sv" || command == "payload";
  if (single && !args.empty()) Usage();
  if (!single && command != "decide" && command != "gaps" && command != "market" && command != "names") Usage();
  if (command == "market" && args.size() != 1) Usage();
  if (command == "names" && args.empty()) Usage();
  // Usage errors come before the file is read.
  if (command == "gaps") ParseIDs(args);
  if (command == "names") ParseNames(args);
  if (command == "decide") ParseDecideArgs(args);
  Run(command, all[1], args);
}
