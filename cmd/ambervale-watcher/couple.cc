// The couple command: pairs this device's key with the account that issued a
// one-time coupling code, then stores the key file and config.toml.
//
// A coupling that the service accepted but whose key pair this device lost
// spends the player's code on a device nobody can sign for. The key pair to
// be coupled is therefore saved before the request goes out, durably and
// privately (SaveIdentity), in its own file beside the key file
// (PendingKeyPath: device.key.pending), never in the key file itself: under
// --force a working coupling stays in place until the new one succeeded.
// When the command is killed, crashes or loses power after sending, the next
// couple finds that file and sends the same public key again; the service
// answers a repeated request (same code, same key) with the device it
// created, so the same code completes the coupling. After success the key
// file is saved, then config.toml, and the pending file is removed last. A
// pending file that holds the coupled key therefore means that the command
// stopped after saving the key file: couple without --force finishes the
// last steps (config.toml, removal) without asking the service, and --force
// ignores it. run and status read only the key file: with a pending file
// alone the device is not coupled.
#include "cmd/ambervale-watcher/couple.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cmd/ambervale-watcher/commands.h"
#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/lifecycle/console.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"

namespace app {

namespace {

constexpr std::string_view kFallbackDeviceName = "Ambervale-Watcher";
constexpr auto kCoupleTimeout = std::chrono::seconds(90);
// The outcome stays on the screen this long at most when the console is
// kept open (lifecycle::kKeepConsoleOpenVar).
constexpr auto kKeepOpenLimit = std::chrono::minutes(10);

// One line of input up to and including its line feed, which the end of the
// input also ends. A stream that reports a failure other than its end is an
// error; iostreams do not say more about its cause.
[[nodiscard]] base::Result<std::string> readLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::unexpected(base::Error("read standard input: stream failed"));
  return line;
}

// Prints `prompt` and reads the answer, surrounding white space removed.
// On a read error the message is printed and nothing is returned.
std::optional<std::string> ask(std::istream& in, std::ostream& out, std::ostream& err, std::string_view prompt) {
  out << prompt << std::flush;
  auto line = readLine(in);
  if (!line) {
    err << fmt::format("Fehler beim Lesen der Eingabe: {}\n", line.error());
    return std::nullopt;
  }
  return std::string(base::TrimSpace(*line));
}

bool samePublicKey(const localfiles::DeviceIdentity& a, const localfiles::DeviceIdentity& b) {
  return base::ToLowerASCII(base::TrimSpace(a.PublicKey)) == base::ToLowerASCII(base::TrimSpace(b.PublicKey));
}

// The key pair of a key file that exists and holds a valid one.
std::optional<localfiles::DeviceIdentity> foundIdentity(const localfiles::Loaded<localfiles::DeviceIdentity>& loaded) {
  if (!loaded.found || !loaded.record) return std::nullopt;
  return *loaded.record;
}

// Whether the pending file holds the key pair of the coupled key file: the
// command that coupled it stopped before its last steps.
bool pendingHoldsCoupledKey(const std::string& pendingPath, const localfiles::DeviceIdentity& coupled) {
  const std::optional<localfiles::DeviceIdentity> pending = foundIdentity(localfiles::LoadIdentity(pendingPath));
  return pending && samePublicKey(*pending, coupled);
}

// The key pair of an interrupted coupling, if the pending file holds a valid
// one that is not the coupled key's. An unreadable or broken pending file is
// no key pair: a new one replaces it.
std::optional<localfiles::DeviceIdentity> interruptedCoupling(
    const std::string& pendingPath, const std::optional<localfiles::DeviceIdentity>& existing) {
  std::optional<localfiles::DeviceIdentity> identity = foundIdentity(localfiles::LoadIdentity(pendingPath));
  if (!identity) return std::nullopt;
  if (existing && existing->IsCoupled() && samePublicKey(*existing, *identity)) return std::nullopt;
  identity->DeviceID = 0;
  identity->DeviceName.clear();
  identity->CoupledAt = base::Time{};
  return identity;
}

// Where the key pair that a coupling sends comes from.
enum class KeySource { kPending, kKeyFile, kNew };

// Whether a failed coupling leaves the pending file of no further use: the
// service refused the request itself (a status below 500; higher ones may
// come from a gateway after the service accepted), and either the pair is
// new in this run, so never coupled, or the key file keeps it, or the
// service says its key is registered already, which no new code couples
// again. A transport failure or a time-out says nothing: the service may
// have accepted.
bool pendingPairSpent(const base::Error& err, KeySource source) {
  const api::APIError* api = err.As<api::APIError>();
  if (api == nullptr || api->StatusCode >= 500) return false;
  return source != KeySource::kPending || api->Reason == "public_key_already_registered";
}

// The steps after the key file holds the coupling: config.toml, the removal
// of the pending file, the report.
int finishCoupling(const localfiles::Config& cfg, const ResolvedPaths& paths,
                   const localfiles::DeviceIdentity& identity, std::ostream& out, std::ostream& err) {
  if (auto st = localfiles::SaveConfig(paths.configPath, cfg); !st) {
    err << fmt::format("Warnung: Schlüsseldatei gespeichert, aber config.toml konnte nicht geschrieben werden: {}\n",
                       st.error());
    return 1;
  }
  // A pending file that cannot be removed holds the coupled key; the next
  // couple finishes again what is finished already.
  (void)base::Remove(localfiles::PendingKeyPath(paths.keyPath));

  out << "Kopplung erfolgreich!\n";
  out << fmt::format("  Device-ID:     {}\n", identity.DeviceID);
  out << fmt::format("  Gerätename:    {}\n", identity.DeviceName);
  out << fmt::format("  Server:        {}\n", cfg.ServerURL);
  out << fmt::format("  Schlüssel:     {}\n", paths.keyPath);
  out << fmt::format("  Konfiguration: {}\n", paths.configPath);
  if (cfg.WoWRoot.empty()) {
    out << fmt::format(
        "\nNächster Schritt: trage `wow_root` in {} ein oder starte mit:\n"
        "  ambervale-watcher run --wow-root \"C:\\Pfad\\zu\\WoW\"\n",
        paths.configPath);
  }
  return 0;
}

}  // namespace

std::string defaultDeviceName(const std::optional<std::string>& host) {
  if (host) {
    if (std::string_view name = base::TrimSpace(*host); !name.empty()) return std::string(name);
  }
  return std::string(kFallbackDeviceName);
}

std::string formatCoupleError(const base::Error& err) {
  const api::APIError* api = err.As<api::APIError>();
  if (api == nullptr) return fmt::format("Kopplung fehlgeschlagen: Verbindung zum Server nicht möglich ({}).", err);
  if (api->Reason == "rate_limited") {
    return "Kopplung fehlgeschlagen: Zu viele Versuche (Rate-Limit). Bitte später erneut versuchen.";
  }
  if (api->Reason == "invalid_public_key") return "Kopplung fehlgeschlagen: Ungültiger Public Key.";
  if (api->Reason == "invalid_device_name") {
    return "Kopplung fehlgeschlagen: Ungültiger Gerätename (max. 120 Zeichen, einzeilig).";
  }
  if (api->Reason == "invalid_coupling_code") {
    return "Kopplung fehlgeschlagen: Code ungültig, abgelaufen (10 Min.) oder bereits verwendet. Bitte auf der "
           "Konto-Seite einen neuen Code erzeugen.";
  }
  if (api->Reason == "public_key_already_registered") {
    return "Kopplung fehlgeschlagen: Dieser Geräteschlüssel ist bereits registriert (nutze --force für ein neues "
           "Schlüsselpaar).";
  }
  // The transport follows no redirect: a server that answers with one is
  // not the service's address.
  if (api->StatusCode >= 300 && api->StatusCode < 400) {
    return fmt::format(
        "Kopplung fehlgeschlagen: Der Server leitet weiter (HTTP {}). Die Server-Adresse scheint falsch zu sein; "
        "bitte --server bzw. `server_url` in der config.toml prüfen.",
        api->StatusCode);
  }
  if (api->StatusCode < 500) return fmt::format("Kopplung fehlgeschlagen: {}", api->Error());
  return fmt::format(
      "Kopplung fehlgeschlagen: Server vorübergehend nicht erreichbar (HTTP {}). Bitte später erneut versuchen.",
      api->StatusCode);
}

namespace {

// The command's steps; cmdCouple adds the wait at the end.
int couple(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           commonFlags flags, std::shared_ptr<api::HTTPClient> http) {
  std::string codeFlag;
  std::string nameFlag;
  bool force = false;
  base::FlagSet fs("couple", err);
  flags.bind(fs);
  fs.String(&codeFlag, "code", "Kopplungscode (optional; sonst interaktive Abfrage)");
  fs.String(&nameFlag, "name", "Gerätename (optional; Default: Hostname)");
  fs.Bool(&force, "force", "Bestehende Kopplung überschreiben");
  if (auto st = fs.Parse(args); !st) return flagErrorExitCode(st.error());

  const ResolvedPaths paths = flags.resolvePaths();

  localfiles::Loaded<localfiles::Config> loadedConfig = localfiles::LoadConfig(paths.configPath);
  if (!loadedConfig.record) {
    err << fmt::format("Fehler beim Laden der Konfiguration: {}\n", loadedConfig.record.error());
    return 1;
  }
  localfiles::Config cfg = std::move(*loadedConfig.record);
  flags.applyOverrides(cfg);
  // config.toml outlives this folder: a WoW folder typed relative to it is
  // saved as the full path, which run finds from anywhere. A path with a
  // root (also "\\Games" on Windows) is kept as typed.
  if (!base::TrimSpace(flags.wowRoot).empty()) {
    const std::filesystem::path typed = base::PathFromUTF8(cfg.WoWRoot);
    std::error_code ec;
    if (!typed.has_root_directory()) {
      if (std::filesystem::path full = std::filesystem::absolute(typed, ec); !ec) {
        cfg.WoWRoot = base::CleanPath(base::PathToUTF8(full));
      }
    }
  }
  if (auto st = localfiles::CheckServerURL(cfg.ServerURL); !st) {
    err << plainHTTPServerMessage(cfg.ServerURL);
    return 1;
  }

  localfiles::Loaded<localfiles::DeviceIdentity> loadedKey = localfiles::LoadIdentity(paths.keyPath);
  if (!loadedKey.record && !force) {
    err << fmt::format("Fehler beim Laden der Schlüsseldatei ({}): {}\nNutze --force zum Neuerzeugen.\n", paths.keyPath,
                       loadedKey.record.error());
    return 1;
  }
  // A broken key file under --force is replaced like a coupled one.
  const std::optional<localfiles::DeviceIdentity> existing = foundIdentity(loadedKey);
  const std::string pendingPath = localfiles::PendingKeyPath(paths.keyPath);
  if (existing && existing->IsCoupled() && !force) {
    if (pendingHoldsCoupledKey(pendingPath, *existing)) return finishCoupling(cfg, paths, *existing, out, err);
    err << fmt::format(
        "Dieses Gerät ist bereits gekoppelt (Device-ID {}, Name {}).\nNutze --force, um ein neues Schlüsselpaar zu "
        "koppeln.\n",
        existing->DeviceID, base::Quote(existing->DeviceName));
    return 1;
  }

  std::string code(base::TrimSpace(codeFlag));
  if (code.empty()) {
    auto answer = ask(in, out, err, "Kopplungscode aus deinem Ambervale-Konto eingeben: ");
    if (!answer) return 1;
    code = std::move(*answer);
  }
  if (code.empty()) {
    err << "Kein Kopplungscode eingegeben. Abbruch.\n";
    return 1;
  }

  const std::string defaultName = defaultDeviceName(base::HostName());
  std::string name(base::TrimSpace(nameFlag));
  // Only a user who gave no code flag at all is asked for the name; a blank
  // one only makes the code prompt appear.
  if (name.empty() && codeFlag.empty()) {
    auto answer = ask(in, out, err, fmt::format("Gerätename [{}]: ", defaultName));
    if (!answer) return 1;
    name = std::move(*answer);
  }
  if (name.empty()) name = defaultName;

  // The key pair: that of an interrupted coupling first (also under
  // --force: it is the new pair that the interrupted command was coupling),
  // else an uncoupled key file's, else a new one. Every coupling keeps its
  // pair in the pending file until it is finished.
  localfiles::DeviceIdentity identity;
  KeySource source = KeySource::kNew;
  if (std::optional<localfiles::DeviceIdentity> interrupted = interruptedCoupling(pendingPath, existing)) {
    identity = std::move(*interrupted);
    source = KeySource::kPending;
  } else {
    if (existing && !existing->IsCoupled() && !force) {
      identity = *existing;
      source = KeySource::kKeyFile;
    } else {
      auto generated = localfiles::GenerateIdentity();
      if (!generated) {
        err << fmt::format("Fehler beim Erzeugen des Ed25519-Schlüsselpaars: {}\n", generated.error());
        return 1;
      }
      identity = std::move(*generated);
    }
    if (auto st = localfiles::SaveIdentity(pendingPath, identity); !st) {
      err << fmt::format(
          "Fehler beim Speichern des Schlüsselpaars ({}): {}\nDer Kopplungscode wurde nicht verwendet.\n", pendingPath,
          st.error());
      return 1;
    }
  }

  const std::shared_ptr<api::APIClient> client = api::NewAPIClient(cfg.ServerURL, std::move(http));
  // The context's deadline timer goes with the context on every way out.
  const base::Context ctx = base::Context::Background().WithTimeout(kCoupleTimeout);

  auto answer = client->Couple(ctx, code, identity.PublicKey, name);
  if (!answer) {
    err << formatCoupleError(answer.error()) << "\n";
    // A pair that cannot be removed is sent again by the next couple, which
    // then hears the same refusal.
    if (pendingPairSpent(answer.error(), source)) (void)base::Remove(pendingPath);
    return 1;
  }

  identity.DeviceID = answer->DeviceID;
  identity.DeviceName = answer->Name.empty() ? name : answer->Name;
  identity.CoupledAt = answer->CreatedAt.IsZero() ? client->now() : answer->CreatedAt.UTC();

  if (auto st = localfiles::SaveIdentity(paths.keyPath, identity); !st) {
    err << fmt::format(
        "Kopplung auf dem Server erfolgreich (Device-ID {}), aber Schlüsseldatei konnte nicht gespeichert werden: "
        "{}\n",
        identity.DeviceID, st.error());
    return 1;
  }
  return finishCoupling(cfg, paths, identity, out, err);
}

}  // namespace

int cmdCouple(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              commonFlags flags, std::shared_ptr<api::HTTPClient> http) {
  const int code = couple(args, in, out, err, flags, std::move(http));
  if (base::LookupEnv(lifecycle::kKeepConsoleOpenVar).value_or("") == "1") {
    // The console window closes with the command: the outcome stays on
    // the screen until the player has read it.
    out << "\nWeiter mit einer beliebigen Taste …" << std::flush;
    if (!lifecycle::WaitForKeyPress(kKeepOpenLimit)) (void)readLine(in);
  }
  return code;
}

}  // namespace app
