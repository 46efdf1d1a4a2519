// The watcher's settings file, config.toml: the Config record, its default
// location, loading with normalisation, saving in a fixed layout, and the
// poll interval. Plain functions of their arguments; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/localfiles/loaded.h"

namespace localfiles {

// The service's base URL used when the configuration names none. It lies
// under the reserved .example top-level domain, so a device that was never
// configured sends its data nowhere.
inline constexpr std::string_view kDefaultServerURL = "https://api.ambervale.example";
// The service's account page beside that URL, where a player makes a
// coupling code; the setup's code page shows it (scripts/build-installer.sh
// reads it from here).
inline constexpr std::string_view kAccountPageURL = "https://ambervale.example/konto";
// The release feed checked for updates when the configuration names none
// (update_url); the build sets it (AMBERVALE_UPDATE_URL).
inline constexpr std::string_view kDefaultUpdateURL = AMBERVALE_UPDATE_URL;
inline constexpr std::string_view kDefaultPollInterval = "30s";
// How a newer version is installed (auto_update): "ask" (the default) tells
// the player and waits for the click, "install" installs it unattended.
inline constexpr std::string_view kAutoUpdateAsk = "ask";
inline constexpr std::string_view kAutoUpdateInstall = "install";
enum class AutoUpdateMode { kAsk, kInstall };

struct Config {
  std::string ServerURL;
  std::string WoWRoot;
  std::string PollInterval;
  std::vector<std::string> Accounts;
  std::string Locale;
  // Further WoW folders to watch beside WoWRoot (extra_wow_roots), each a
  // version folder or the game's main folder: installations on other drives.
  // Trimmed, blanks dropped; written after the other keys only when not empty.
  std::vector<std::string> ExtraWoWRoots;
  // The release feed checked for updates (update_url): kDefaultUpdateURL
  // unless the file names another; empty turns the check off. Trimmed;
  // written only when it differs from the default.
  std::string UpdateURL;
  // auto_update: "ask" (also when blank, the default) or "install"; trimmed,
  // written only when not blank.
  std::string AutoUpdate;

  // Every WoW folder to watch: WoWRoot, then ExtraWoWRoots.
  std::vector<std::string> WoWRoots() const;

  // The poll interval as a duration: 30s when blank; an error for text that
  // is no duration or a duration below one second.
  [[nodiscard]] base::Result<base::Duration> PollDuration() const;

  // auto_update as a mode; ErrBadAutoUpdate for another text.
  [[nodiscard]] base::Result<AutoUpdateMode> AutoUpdateSetting() const;
  // Whether update_url is empty or an https URL; ErrPlainUpdateURL else.
  [[nodiscard]] base::Status CheckUpdateURL() const;

  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// A server URL as the watcher uses it: surrounding white space and every
// trailing "/" removed, also blanks between trailing slashes ("x/ /" gives
// "x"), so that the result keeps its form when normalised again.
std::string NormalizeServerURL(std::string_view url);

// Refuses a server URL over plain http ("http://", any case) whose host is
// not this machine's loopback: 127.0.0.0/8 in dotted-quad form, ::1 in
// brackets or localhost. Over such a URL the coupling code and every signed
// request would travel readable and changeable by anyone on the way. Other
// URLs pass; the transport judges them. The error is ErrPlainHTTPServer.
[[nodiscard]] base::Status CheckServerURL(std::string_view url);
const base::Error& ErrPlainHTTPServer();
const base::Error& ErrBadAutoUpdate();
const base::Error& ErrPlainUpdateURL();

// The directory that holds config.toml, device.key, state.json and
// watcher.log by default.
std::string DefaultConfigDir();
// The same with the environment supplied by the caller (for tests).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::string DefaultConfigDirFrom(const EnvLookup& env);

// The platform's part of DefaultConfigDirFrom (config_posix.cc,
// config_windows.cc): the per-user configuration directory as the platform
// defines it and the user's home directory, each empty when the environment
// does not name one.
struct PlatformUserDirs {
  std::string configDir;
  std::string home;
};
PlatformUserDirs PlatformUserDirsFrom(const EnvLookup& env);

// Reads config.toml. A missing file gives the defaults, not found.
[[nodiscard]] Loaded<Config> LoadConfig(const std::string& path);

// The settings in the text of a config.toml, over the defaults, normalised as
// LoadConfig normalises them; errors name the line and column or the setting.
[[nodiscard]] base::Result<Config> ParseConfig(std::string_view text);

// Writes config.toml privately and atomically.
[[nodiscard]] base::Status SaveConfig(const std::string& path, Config cfg);

// Sets wow_root in the config.toml at path and leaves every other line as it
// is, as the setup does on an upgrade: the first wow_root line takes the new
// value (a further one goes), else the line comes before the first table or
// at the end; without a file, one with the header and the folder is
// written. A text that would not load afterwards is refused and nothing is
// written. Written privately and atomically.
[[nodiscard]] base::Status SetConfigWoWRoot(const std::string& path, std::string_view root);
// The text SetConfigWoWRoot writes for a config.toml's text (exposed for tests).
[[nodiscard]] base::Result<std::string> WithWoWRoot(std::string_view text, std::string_view root);

// The text SaveConfig writes (exposed for tests).
[[nodiscard]] base::Result<std::string> EncodeConfig(const Config& cfg);

}  // namespace localfiles
