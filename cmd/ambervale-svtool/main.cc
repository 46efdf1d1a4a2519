// ambervale-svtool: inspects SavedVariables files with the watcher's own
// reader, writer and extraction.
//
//   ambervale-svtool check FILE   "ok", or the reader's error
//   ambervale-svtool lua FILE     every global in the writer's layout
//   ambervale-svtool sv FILE      the addon's data as JSON
//
// Exit codes: 0 success, 1 unreadable or refused file, 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "internal/watcherclient/filebytes.h"
#include "internal/watcherclient/luaparser.h"
#include "internal/watcherclient/sv.h"

namespace {

using watcherclient::SavedVariables;

constexpr const char* kUsage = "usage: ambervale-svtool check|lua|sv FILE\n";

void Write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Ends the process at once. The parsed file (hundreds of thousands of
// tables for a large file) goes back to the system with the process, which
// is much cheaper than freeing it piece by piece.
[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void Fail(const base::Error& err) {
  Write(stderr, err.message());
  Write(stderr, "\n");
  Exit(1);
}

// JSON text of a value, two-space indentation; invalid UTF-8 in strings is
// replaced by U+FFFD.
std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json SVToJSON(const SavedVariables& sv) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["format_version"] = sv.FormatVersion;
  out["player_name"] = sv.PlayerName;
  if (sv.LastScanMarker) {
    out["last_scan_marker"] = {{"timestamp", sv.LastScanMarker->Timestamp},
                               {"content_hash", sv.LastScanMarker->ContentHash}};
  } else {
    out["last_scan_marker"] = nullptr;
  }
  out["agh_events"] = sv.AGHEvents.size();
  out["item_name_gaps"] = sv.ItemNameGaps;
  ordered_json names = ordered_json::object();
  for (const auto& [id, name] : sv.ResolvedItemNames) names[std::to_string(id)] = name;
  out["resolved_item_names"] = std::move(names);
  if (sv.ResolvedRealm) {
    out["resolved_realm"] = {{"name", sv.ResolvedRealm->Name},
                             {"source", sv.ResolvedRealm->Source},
                             {"updated_at", sv.ResolvedRealm->UpdatedAt},
                             {"mismatch_logged", sv.ResolvedRealm->MismatchLogged}};
  } else {
    out["resolved_realm"] = nullptr;
  }
  if (sv.InventorySnapshot) {
    out["inventory_snapshot"] = {{"taken_at", sv.InventorySnapshot->TakenAt},
                                 {"char_name", sv.InventorySnapshot->CharName},
                                 {"bags", sv.InventorySnapshot->Bags.size()},
                                 {"bank", sv.InventorySnapshot->Bank.size()}};
  } else {
    out["inventory_snapshot"] = nullptr;
  }
  return out;
}

// The bytes of the file to inspect. On Linux a regular file is mapped rather
// than copied: for a large file that saves a copy into fresh memory. The
// mapping is never unmapped (see Exit). A file shortened by another program
// while it is being read can end the tool with SIGBUS, as with other tools
// that map their input; the watcher itself reads files with
// readFileBytes. Elsewhere, and for files that cannot be mapped, the bytes
// are read.
std::string_view Input(const std::string& path) {
#ifdef __linux__
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    close(fd);
    if (map != MAP_FAILED) return {static_cast<const char*>(map), static_cast<size_t>(st.st_size)};
  }
#endif
  static watcherclient::FileBytes bytes;
  auto file = watcherclient::readFileBytes(path);
  if (!file) Fail(base::Wrapf(file.error(), "read {}", path));
  bytes = std::move(*file);
  return bytes.view();
}

[[noreturn]] void Run(std::string_view command, const std::string& path) {
  const std::string_view data = Input(path);

  if (command == "sv") {
    auto sv = watcherclient::ParseSavedVariables(data);
    if (!sv) Fail(sv.error());
    Write(stdout, EncodeJSON(SVToJSON(*sv)));
    Write(stdout, "\n");
    Exit(0);
  }

  auto globals = watcherclient::ParseLua(data);
  if (!globals) Fail(globals.error());
  if (command == "check") {
    Write(stdout, "ok\n");
    Exit(0);
  }
  // LuaGlobals iterates in ascending byte order of the names.
  std::string out;
  for (const auto& [name, value] : *globals) {
    auto text = watcherclient::FormatLuaAssignment(name, value);
    if (!text) Fail(text.error());
    out += *text;
  }
  Write(stdout, out);
  Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The writer's bytes exactly: no line feed becomes CR LF on the way out.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc != 3) {
    Write(stderr, kUsage);
    return 2;
  }
  std::string_view command = argv[1];
  if (command != "check" && command != "lua" && command != "sv") {
    Write(stderr, kUsage);
    return 2;
  }
  Run(command, argv[2]);
}
