/*
 * Turns the watcher's argument list into one subcommand call and an exit code. runCLI binds the
 * shared flags, parses the arguments and takes the first remaining word as the subcommand, which
 * receives the words after it together with the flags read so far. From these flags a subcommand
 * can get its file paths, its changes to the configuration, or a command line for starting another
 * process. A wrong command line ends with 2 and a request for help with 0; otherwise the
 * subcommand's own result is returned.
 */
#include "cmd/ambervale-watcher/cli.h"

#include <fmt/format.h>

#include "cmd/ambervale-watcher/commands.h"
#include "cmd/ambervale-watcher/diagnose.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"

namespace app {

// A const at namespace scope is normally visible in its own source file only; the extern
// declaration in cli.h gives this one external linkage, so that include has to stay.
const std::string_view kUsageText =
    "Ambervale Watcher CLI\n"
    "\n"
    "Verwendung:\n"
    "  ambervale-watcher <subcommand> [flags]\n"
    "\n"
    "Subcommands:\n"
    "  couple    Gerät per einmaligem Kopplungscode mit deinem Ambervale-Konto koppeln\n"
    "  run       SavedVariables überwachen und signiert hochladen\n"
    "  status    Lokalen Kopplungs-, Konfigurations- und Upload-Status anzeigen\n"
    "  version   Version ausgeben\n"
    "\n"
    "Gemeinsame Flags (vor oder nach dem Subcommand):\n"
    "  --config <pfad>      Pfad zur config.toml (Default: %LOCALAPPDATA%\\Ambervale\\watcher\\config.toml)\n"
    "  --key <pfad>         Pfad zur device.key  (Default: <config-dir>\\device.key)\n"
    "  --state <pfad>       Pfad zur state.json  (Default: <config-dir>\\state.json)\n"
    "  --log <pfad>         Pfad zur watcher.log (aktiviert Datei-Log auch im Konsolenmodus)\n"
    "  --no-log             Datei-Log deaktivieren (auch im Hintergrund-Build)\n"
    "  --server <url>       Server-URL überschreiben\n"
    "  --wow-root <pfad>    WoW-Installationsverzeichnis überschreiben\n"
    "  --interval <dauer>   Poll-Intervall überschreiben (z. B. 30s)\n"
    "  --locale <locale>    Optionale Locale für Namens-Uploads (z. B. deDE)\n";

// The flag set keeps pointers to these fields, so this record has to stay alive and in place until
// parsing is done.
void commonFlags::bind(base::FlagSet& fs) {
  fs.String(&configPath, "config", "path to config.toml");
  fs.String(&keyPath, "key", "path to device.key");
  fs.String(&statePath, "state", "path to state.json");
  fs.String(&logPath, "log", "path to rotating watcher.log (enables file logging)");
  fs.Bool(&noLog, "no-log", "disable file logging");
  fs.String(&serverURL, "server", "override server_url");
  fs.String(&wowRoot, "wow-root", "override wow_root");
  fs.String(&interval, "interval", "override poll_interval (e.g. 30s)");
  fs.String(&locale, "locale", "override locale (e.g. deDE)");
}

// A value of blanks only counts as not set, as it does in resolvePaths and applyOverrides. Other
// values are passed on untrimmed, each as an argument of its own, so a path with spaces needs no
// quoting here.
std::vector<std::string> commonFlags::commandLine() const {
  std::vector<std::string> args;
  const auto add = [&](std::string_view name, const std::string& value) {
    if (base::TrimSpace(value).empty()) return;
    args.push_back("--" + std::string(name));
    args.push_back(value);
  };
  add("config", configPath);
  add("key", keyPath);
  add("state", statePath);
  add("log", logPath);
  if (noLog) args.push_back("--no-log");
  add("server", serverURL);
  add("wow-root", wowRoot);
  add("interval", interval);
  add("locale", locale);
  return args;
}

ResolvedPaths commonFlags::resolvePaths() const {
  const std::string defaultDir = localfiles::DefaultConfigDir();
  ResolvedPaths p;
  std::string baseDir;
  if (std::string config(base::TrimSpace(configPath)); !config.empty()) {
    p.configPath = config;
    // The folder of --config also becomes the default folder for the other files: with
    // D:\w\my.toml and no --key, the key is looked for at D:\w\device.key.
    baseDir = base::DirName(config);
  } else {
    baseDir = defaultDir;
    p.configPath = base::JoinPath(baseDir, "config.toml");
  }
  // A flag that is set is taken as it stands, without joining it to baseDir, so a relative path
  // there does not refer to the configuration's folder.
  auto pick = [&](const std::string& flag, std::string_view name) {
    std::string value(base::TrimSpace(flag));
    return value.empty() ? base::JoinPath(baseDir, name) : value;
  };
  p.keyPath = pick(keyPath, "device.key");
  p.statePath = pick(statePath, "state.json");
  // This path is filled in even without --log, and noLog is not looked at, so having a path does
  // not mean that file logging is on.
  p.logPath = pick(logPath, "watcher.log");
  return p;
}

void commonFlags::applyOverrides(localfiles::Config& cfg) const {
  // Slashes at the end are cut off, so "host//" becomes "host". A value of slashes only ends up
  // empty and leaves the configured server in place.
  std::string_view server = base::TrimSpace(serverURL);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  if (!server.empty()) cfg.ServerURL = std::string(server);
  if (auto v = base::TrimSpace(wowRoot); !v.empty()) cfg.WoWRoot = std::string(v);
  // The interval is stored as text and not parsed here, so a malformed value gets through this
  // step without an error.
  if (auto v = base::TrimSpace(interval); !v.empty()) cfg.PollInterval = std::string(v);
  if (auto v = base::TrimSpace(locale); !v.empty()) cfg.Locale = std::string(v);
}

std::string plainHTTPServerMessage(std::string_view serverURL) {
  return fmt::format(
      "Unsichere Server-Adresse {}: unverschlüsseltes http ist nur für Adressen dieses PCs (127.x.x.x, [::1], "
      "localhost) erlaubt. Bitte eine https-Adresse verwenden.\n",
      base::Quote(serverURL));
}

int flagErrorExitCode(const base::Error& err) { return err.Is(base::ErrHelp()) ? 0 : 2; }

int runCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           std::string_view flavor) {
  commonFlags flags;
  base::FlagSet fs("ambervale-watcher", err);
  flags.bind(fs);
  if (auto st = fs.Parse(args); !st) {
    if (st.error().Is(base::ErrHelp())) {
      out << kUsageText;
      return 0;
    }
    // Nothing is written here, since the flag set was given `err` for its own messages.
    return 2;
  }
  const auto& rest = fs.Args();
  if (rest.empty()) {
    err << kUsageText;
    return 2;
  }
  // Case and surrounding blanks do not matter: " RUN " selects run.
  const std::string word = base::ToLowerASCII(base::TrimSpace(rest.front()));
  // Skipping the first element is valid only because an empty list has already returned above.
  const std::vector<std::string> subArgs(rest.begin() + 1, rest.end());
  if (word == "-h" || word == "help" || word == "--help") {
    out << kUsageText;
    return 0;
  }
  // Only run is given the build flavour, and only couple the input stream.
  if (word == "run") return cmdRun(subArgs, out, err, flags, nullptr, flavor);
  if (word == "couple") return cmdCouple(subArgs, in, out, err, flags, nullptr);
  if (word == "status") return cmdStatus(subArgs, out, err, flags);
  // The support file; not among the four commands of the usage text.
  if (word == "diagnose") return cmdDiagnose(subArgs, out, err, flags);
  if (word == "version") {
    out << "ambervale-watcher " << buildinfo::kVersion << "\n";
    return 0;
  }
  // The word is shown in its trimmed, lower-case form, so "Foo" is reported as "foo". The usage
  // goes to `err` here, unlike after a help request.
  err << "Unbekanntes Subcommand " << base::Quote(word) << ".\n\n" << kUsageText;
  return 2;
}

}  // namespace app
