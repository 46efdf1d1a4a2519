// The couple command: its messages for failed couplings, the service's
// refusals through a scripted transport in-process, and the built program
// against the local service (ambervale-devservice) over loopback with its
// files in a real temporary directory.
#include "cmd/ambervale-watcher/couple.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/ambervale-watcher/commands.h"
#include "internal/api/client.h"
#include "internal/api/scripted_http.h"
#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using testing_util::ReadFile;
using testing_util::WriteFile;

// The prompt ends without a line feed. Typed input does not appear in the captured standard
// output, so when two prompts follow each other the expected text is simply the two joined.
const std::string kCodePrompt = "Kopplungscode aus deinem Ambervale-Konto eingeben: ";
// Unlike the refusal texts below, this one carries its own line feed, because it is compared only
// with the command's whole standard error.
const std::string kNoCode = "Kein Kopplungscode eingegeben. Abbruch.\n";
// The bare message as formatCoupleError returns it. The command ends it with a line feed on
// standard error, so tests of the command add "\n".
const std::string kCodeRefused =
    "Kopplung fehlgeschlagen: Code ungültig, abgelaufen (10 Min.) oder bereits verwendet. Bitte auf der Konto-Seite "
    "einen neuen Code erzeugen.";
const std::string kRateLimited =
    "Kopplung fehlgeschlagen: Zu viele Versuche (Rate-Limit). Bitte später erneut versuchen.";

// Expected for a status of 500 or more when the reason is not one with a message of its own: 503
// with "maintenance" gives this text, 503 with "rate_limited" gives kRateLimited.
std::string Unavailable(int status) {
  return "Kopplung fehlgeschlagen: Server vorübergehend nicht erreichbar (HTTP " + std::to_string(status) +
         "). Bitte später erneut versuchen.";
}

// Expected for the 3xx answers tried here, 300 included, whether or not the answer also names a
// reason.
std::string Redirected(int status) {
  return "Kopplung fehlgeschlagen: Der Server leitet weiter (HTTP " + std::to_string(status) +
         "). Die Server-Adresse scheint falsch zu sein; bitte --server bzw. `server_url` in der config.toml prüfen.";
}

std::string PlainHTTP(std::string_view server) {
  return "Unsichere Server-Adresse \"" + std::string(server) +
         "\": unverschlüsseltes http ist nur für Adressen dieses PCs (127.x.x.x, [::1], localhost) erlaubt. Bitte "
         "eine https-Adresse verwenden.\n";
}

// The string member `name` of a JSON object; empty when it is absent or no
// string.
std::string Text(const base::Json& object, std::string_view name) {
  // The result is a copy, so it stays valid when `object` is a temporary or a local of the caller.
  // The type is checked before get_ref, which may only be asked for a string reference when the
  // value is a string.
  const base::Json* member = base::FindMember(object, name);
  return member != nullptr && member->is_string() ? member->get_ref<const std::string&>() : std::string();
}

// The device name offered when none is given.
std::string DefaultName() {
  // Worked out here without defaultDeviceName, so that a change there shows up as a difference.
  // The started program runs on the same computer and therefore finds the same host name.
  std::optional<std::string> host = base::HostName();
  std::string name = host ? std::string(base::TrimSpace(*host)) : "";
  return name.empty() ? "Ambervale-Watcher" : name;
}

// The success report, byte for byte.
std::string Report(uint64_t id, std::string_view name, std::string_view server, std::string_view key,
                   std::string_view config, bool hint) {
  // Expected and actual reports are compared as whole strings, so a change to the spacing, the
  // order of the lines or the final line feed in the command has to be repeated here.
  std::string out = "Kopplung erfolgreich!\n";
  out += "  Device-ID:     " + std::to_string(id) + "\n";
  out += "  Gerätename:    " + std::string(name) + "\n";
  out += "  Server:        " + std::string(server) + "\n";
  out += "  Schlüssel:     " + std::string(key) + "\n";
  out += "  Konfiguration: " + std::string(config) + "\n";
  // The next step is expected only when the saved configuration has no WoW folder; callers pass
  // false once wow_root is set.
  if (hint) {
    out += "\nNächster Schritt: trage `wow_root` in " + std::string(config) + " ein oder starte mit:\n";
    // The raw literal keeps the backslashes of the Windows path as they are. A raw literal would
    // also keep "\n" as two characters, so the line feed comes from the ordinary literal joined to
    // it.
    out += R"(  ambervale-watcher run --wow-root "C:\Pfad\zu\WoW")"
           "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// formatCoupleError

TEST(CoupleErrorTest, ReasonDecidesFirstThenStatus) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // The rows pin the order of decisions. An error without an APIError gives the connection text
  // with its own message in parentheses. A known reason wins over the status, even through a
  // wrapping error, and must match in letter case. After that the status decides: 499 is shown as
  // a plain HTTP status, 500 as temporarily unavailable. A bare 429 does not count as a rate
  // limit, because that text hangs on the reason "rate_limited".
  const std::vector<Case> cases = {
      {"transport failure", base::Wrapf(base::Error("connection refused"), "couple request failed"),
       "Kopplung fehlgeschlagen: Verbindung zum Server nicht möglich (couple request failed: connection refused)."},
      {"device id 0", base::Error("server returned device_id=0"),
       "Kopplung fehlgeschlagen: Verbindung zum Server nicht möglich (server returned device_id=0)."},
      {"rate limited", api::NewAPIError(429, "rate_limited"), kRateLimited},
      {"invalid public key", api::NewAPIError(400, "invalid_public_key"),
       "Kopplung fehlgeschlagen: Ungültiger Public Key."},
      {"invalid device name", api::NewAPIError(400, "invalid_device_name"),
       "Kopplung fehlgeschlagen: Ungültiger Gerätename (max. 120 Zeichen, einzeilig)."},
      {"invalid coupling code, wrapped", base::Wrapf(api::NewAPIError(400, "invalid_coupling_code"), "couple"),
       kCodeRefused},
      {"key already registered", api::NewAPIError(409, "public_key_already_registered"),
       "Kopplung fehlgeschlagen: Dieser Geräteschlüssel ist bereits registriert (nutze --force für ein neues "
       "Schlüsselpaar)."},
      {"other reason below 500", api::NewAPIError(403, "account_locked"),
       "Kopplung fehlgeschlagen: server HTTP 403 (account_locked)"},
      {"known reason in other letter case", api::NewAPIError(400, "Invalid_Coupling_Code"),
       "Kopplung fehlgeschlagen: server HTTP 400 (Invalid_Coupling_Code)"},
      {"no reason, 499", api::NewAPIError(499, ""), "Kopplung fehlgeschlagen: server HTTP 499"},
      {"429 without rate_limited", api::NewAPIError(429, ""), "Kopplung fehlgeschlagen: server HTTP 429"},
      {"moved permanently", api::NewAPIError(301, ""), Redirected(301)},
      {"redirect with a reason", api::NewAPIError(308, "moved"), Redirected(308)},
      {"300 is a redirect too", api::NewAPIError(300, ""), Redirected(300)},
      {"no reason, 500", api::NewAPIError(500, ""), Unavailable(500)},
      {"other reason, 503", api::NewAPIError(503, "maintenance"), Unavailable(503)},
      {"503 with rate_limited", api::NewAPIError(503, "rate_limited"), kRateLimited},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatCoupleError(c.err), c.want) << c.name;
  }
}

// The offered device name: the host name without surrounding blanks, or the
// program's name where there is none.
TEST(CoupleDeviceNameTest, HostNameOrTheFallback) {
  // An absent host name, an empty one and one made only of blanks all lead to the fallback. Blanks
  // inside a name stay, as in "Jürgens PC"; only those at the ends go, so " gaming-rig\n" becomes
  // "gaming-rig".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Jürgens PC", "Jürgens PC"},  {" gaming-rig\n", "gaming-rig"},     {"", "Ambervale-Watcher"},
      {" \t ", "Ambervale-Watcher"}, {std::nullopt, "Ambervale-Watcher"},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(defaultDeviceName(host), want) << host.value_or("(none)");
  }
}

// ---------------------------------------------------------------------------
// cmdCouple in-process, with a scripted transport.

// Standard input that delivers `data` and then fails instead of ending.
class FailingInput : public std::streambuf {
 public:
  // The read area points into data_ itself, so the object has to stay where it is while a stream
  // reads from it. Nothing is copied out, and data_ must not change after this.
  explicit FailingInput(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  // Called once the characters of data_ are used up, or at the first read when data_ is empty. The
  // input stream catches the exception and sets badbit instead of eofbit, which lets the command
  // tell a failed read from the end of input.
  int_type underflow() override { throw std::runtime_error("input device gone"); }

 private:
  std::string data_;
};

// An https address, since plain http to another host is refused before anything is sent. It has no
// trailing "/", so the request URL is this text followed directly by the path.
constexpr std::string_view kScriptedServer = "https://service.example";

// Runs cmdCouple in this process with a scripted transport in place of the network. Each test gets
// its own folder and transport, but the cases inside one test share them. A case must therefore
// remove the files it leaves, and count requests from where the previous case stopped.
class CoupleCommandTest : public ::testing::Test {
 protected:
  struct Outcome {
    // An exit code that no case expects, so an Outcome that was never filled in cannot pass.
    int code = -1;
    std::string out;
    std::string err;
  };

  // The configuration path and the server are set as already parsed common flags, so `args` holds
  // just what follows the word couple. No key path is set; the tests find device.key beside
  // config.toml in dir_.
  Outcome Run(const std::vector<std::string>& args, std::istream& in) {
    commonFlags flags;
    flags.configPath = dir_.Join("config.toml");
    flags.serverURL = std::string(kScriptedServer);
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.code = cmdCouple(args, in, out, err, flags, http_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  // With the default empty input a prompt meets the end of input at once, so a case that should
  // not prompt cannot hang waiting for a line.
  Outcome Run(const std::vector<std::string>& args, std::string input = "") {
    std::istringstream in(std::move(input));
    return Run(args, in);
  }

  testing_util::TempDir dir_;
  // Shared with the command, so the test can queue answers before a run and look at the recorded
  // requests afterwards.
  std::shared_ptr<api::ScriptedHTTPClient> http_ = std::make_shared<api::ScriptedHTTPClient>();
};

TEST_F(CoupleCommandTest, RefusalsArePrintedAndNothingIsWritten) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool pendingKept;  // the key pair stays in device.key.pending
  };
  // A refusal by the service itself means no coupling, and the key pair
  // saved for it goes; a status of 500 or more may come from a gateway after
  // the service accepted, so the pair stays for the next try.
  const std::vector<Case> cases = {
      {400, R"({"error":"bad code","reject_reason":"invalid_coupling_code"})", kCodeRefused, false},
      {429, R"({"error":"rate_limited"})", kRateLimited, false},
      {502, "<html><body>Bad Gateway</body></html>", Unavailable(502), true},
      {404, "", "Kopplung fehlgeschlagen: server HTTP 404", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http_->Answer(c.status, c.body);
    // The transport keeps its requests across cases, so the check below is for one more than
    // before, not for a fixed total.
    const size_t sent = http_->Requests().size();
    // The blanks around the code must be gone from the request body, which is expected to hold
    // "ABC".
    Outcome o = Run({"--code", " ABC "});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want + "\n");
    ASSERT_EQ(http_->Requests().size(), sent + 1);
    const api::HTTPRequest request = http_->Requests().back().request;
    EXPECT_EQ(request.url, std::string(kScriptedServer) + "/api/watcher/couple");
    // The comparison stops at the opening quote of the public key, because the key pair is
    // generated during the run and cannot be known beforehand.
    EXPECT_THAT(request.body, StartsWith(R"({"code":"ABC","public_key":")"));
    if (c.pendingKept) {
      EXPECT_THAT(testing_util::ListDir(dir_.path()), ElementsAre("device.key.pending"));
      localfiles::Loaded<localfiles::DeviceIdentity> pending =
          localfiles::LoadIdentity(dir_.Join("device.key.pending"));
      ASSERT_OK(pending.record);
      EXPECT_FALSE(pending.record->IsCoupled());
      // The pair kept on disk has to be the one that was sent. If the service did accept it behind
      // the gateway error, another pair would be of no use for the device it registered.
      EXPECT_THAT(request.body, HasSubstr(R"("public_key":")" + pending.record->PublicKey + R"(")"));
      // The next case uses the same folder and would otherwise send this pending pair again.
      // Removing it also lets the check below hold for every case.
      fs::remove(dir_.Join("device.key.pending"));
    }
    // Neither device.key nor config.toml may appear after a refusal, and where the service itself
    // refused, no pending file either.
    EXPECT_THAT(testing_util::ListDir(dir_.path()), IsEmpty());
  }
}

TEST_F(CoupleCommandTest, AnswerCompletesTheStoredIdentity) {
  struct Case {
    std::string name;
    std::string answer;
    std::string wantName;
    std::optional<std::string> wantCoupledAt;  // else the time of the coupling
  };
  // The first row checks the conversion to UTC with the fraction kept: 03:04:05.5 at +02:00 is
  // 01:04:05.5Z. The second row leaves out name and time, so the name that was sent and the local
  // clock must fill in.
  const std::vector<Case> cases = {
      {"name and time from the answer",
       R"({"device_id":7,"name":"Vom Server","status":"active","created_at":"2026-01-02T03:04:05.5+02:00"})",
       "Vom Server", "2026-01-02T01:04:05.5Z"},
      {"answer without name and time", R"({"device_id":8})", "Mein PC", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Answer(201, c.answer);
    // Cut down to the full second, so that a stored time without a fraction still passes: a
    // coupling at 10.7 s stored as 10 would lie before an exact start of 10.3, but not before 10.
    const base::Time before = base::Time::FromUnix(base::Time::Now().Unix());
    // Arguments after the flags are ignored.
    Outcome o = Run({"--code", "ABC", "--name", "  Mein PC ", "leftover"});
    const base::Time after = base::Time::Now();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The player's name is sent without its surrounding blanks in both cases, even though the
    // first answer then replaces it in the key file with the service's name.
    EXPECT_THAT(http_->Requests().back().request.body, EndsWith(R"(","name":"Mein PC"})"));

    localfiles::Loaded<localfiles::DeviceIdentity> key = localfiles::LoadIdentity(dir_.Join("device.key"));
    ASSERT_OK(key.record);
    EXPECT_TRUE(key.record->IsCoupled());
    EXPECT_EQ(key.record->DeviceName, c.wantName);
    // The time is stored in UTC whatever offset the answer used.
    EXPECT_EQ(key.record->CoupledAt.OffsetSeconds(), 0);
    if (c.wantCoupledAt) {
      EXPECT_EQ(key.record->CoupledAt.FormatRFC3339Nano(), *c.wantCoupledAt);
    } else {
      EXPECT_GE(key.record->CoupledAt, before);
      EXPECT_LE(key.record->CoupledAt, after);
    }
    // The last argument is true because no WoW folder is configured here, so the report ends with
    // the next step.
    EXPECT_EQ(o.out, Report(key.record->DeviceID, c.wantName, kScriptedServer, dir_.Join("device.key"),
                            dir_.Join("config.toml"), true));
    EXPECT_FALSE(fs::exists(dir_.Join("device.key.pending")));
    // A coupled device.key left here would make the next case end with the "already coupled"
    // refusal, as it runs without --force.
    fs::remove(dir_.Join("device.key"));
  }
}

TEST_F(CoupleCommandTest, FlagAndInputFailuresSendNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // No value and an empty string differ: without a value the input is empty and ends normally,
    // while "" gives a stream whose very first read fails.
    std::optional<std::string> failAfter;  // input that then fails; else empty input
    int wantCode;
    std::string wantOut;
    Matcher<std::string> wantErr;
  };
  const std::string readError = "Fehler beim Lesen der Eingabe: read standard input: stream failed\n";
  // Usage and flag errors go to standard error, with exit code 0 for help and 2 for a bad flag; a
  // failed read exits with 1. In the last row the buffered line "XYZ-123" answers the code prompt,
  // and the failure comes when the name is read. Both prompts are then in the output, although the
  // first read succeeded.
  const std::vector<Case> cases = {
      {"help",
       {"-help"},
       std::nullopt,
       0,
       "",
       AllOf(HasSubstr("Usage of couple:"), HasSubstr("Kopplungscode (optional; sonst interaktive Abfrage)"),
             HasSubstr("Gerätename (optional; Default: Hostname)"), HasSubstr("Bestehende Kopplung überschreiben"),
             HasSubstr("override wow_root"))},
      {"undefined flag", {"--bogus"}, std::nullopt, 2, "", HasSubstr("bogus")},
      {"bad boolean", {"--force=maybe"}, std::nullopt, 2, "", HasSubstr("maybe")},
      {"code flag without value", {"--code"}, std::nullopt, 2, "", HasSubstr("code")},
      {"read error at the code prompt", {}, "", 1, kCodePrompt, readError},
      {"read error at the name prompt",
       {},
       "XYZ-123\n",
       1,
       kCodePrompt + "Gerätename [" + DefaultName() + "]: ",
       readError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    if (c.failAfter) {
      // The buffer is declared before the stream that points to it, so it is destroyed after the
      // stream.
      FailingInput buf(*c.failAfter);
      std::istream in(&buf);
      o = Run(c.args, in);
    } else {
      o = Run(c.args);
    }
    EXPECT_EQ(o.code, c.wantCode);
    EXPECT_EQ(o.out, c.wantOut);
    EXPECT_THAT(o.err, c.wantErr);
    EXPECT_THAT(http_->Requests(), IsEmpty());
    // Not even the pending key file may exist: the command has to have its flags and input
    // complete before it saves a key pair for the request.
    EXPECT_THAT(testing_util::ListDir(dir_.path()), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// The built program against the local service.

// What lies at the key path before the command runs.
enum class KeyFile { kNone, kUncoupled, kCoupled, kBroken, kDirectory };
// What lies beside it, in device.key.pending: nothing, the key pair of an
// interrupted coupling, the pair of the key file (left when a coupling
// succeeded), or a broken file.
enum class Pending { kNone, kInterrupted, kLeftover, kBroken };
// Which key pair a coupling sends and keeps.
enum class Pair { kNew, kKeyFile, kPending };

using testing_util::kNothingListens;

// Starts the built program against the shared local service and then compares three views of the
// result: what it printed, the files it left and what the service recorded. Tests call NewCase
// first in each round, since the paths are empty until then. The service's state carries over
// between rounds, so request counts are compared with a count taken just before the run.
class CoupleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing_util::Endpoints* endpoints = testing_util::RequireShared();
    if (endpoints == nullptr) return;
    service_ = endpoints->http;
    // Clears the rate limit that the refused codes of other tests count towards.
    testing_util::Control(service_, "reset");
  }

  // Fresh paths for one case.
  void NewCase() {
    // Replaces the folder of the previous case. The three paths lie inside it and have to be set
    // again each time, or they would still name the old folder.
    dir_.emplace();
    config_ = dir_->Join("config.toml");
    key_ = dir_->Join("device.key");
    pending_ = localfiles::PendingKeyPath(key_);
  }

  // Puts `kind` at the key path; the identity written, if any.
  std::optional<localfiles::DeviceIdentity> PrepareKey(KeyFile kind) {
    if (kind == KeyFile::kBroken) WriteFile(key_, "{ not json\n");
    // A directory in the place of device.key makes saving the key file fail while the folder
    // around it stays writable, so the pending file can still be saved.
    if (kind == KeyFile::kDirectory) fs::create_directories(key_);
    // For these kinds there is no identity on disk, so callers get nothing to compare key pairs
    // with.
    if (kind != KeyFile::kUncoupled && kind != KeyFile::kCoupled) return std::nullopt;
    auto identity = localfiles::GenerateIdentity();
    EXPECT_OK(identity);
    if (kind == KeyFile::kCoupled) {
      // The ID and the name come back in the expected "already coupled" message and in the report.
      // The quotes in the name show whether the message escapes them.
      identity->DeviceID = 42;
      identity->DeviceName = "Büro \"PC\"";
      identity->CoupledAt = base::Time::FromUnix(1765689600);
    }
    // For kUncoupled the generated identity is saved as it is, with a key pair but without a
    // device, which is how a pair that was never registered looks.
    EXPECT_OK(localfiles::SaveIdentity(key_, *identity));
    return *identity;
  }

  // Puts `kind` at the pending path, `key` being the key file's identity;
  // the identity written, if any.
  std::optional<localfiles::DeviceIdentity> PreparePending(Pending kind,
                                                           const std::optional<localfiles::DeviceIdentity>& key) {
    // JSON that breaks off in the middle, like a file cut short.
    if (kind == Pending::kBroken) WriteFile(pending_, "{\"version\": 1, \"public_key\": ");
    if (kind != Pending::kInterrupted && kind != Pending::kLeftover) return std::nullopt;
    localfiles::DeviceIdentity identity;
    // Only the version and the key pair are copied. Device ID, name and time stay at their
    // defaults, so the file reads as uncoupled although its pair equals that of the coupled key
    // file.
    if (kind == Pending::kLeftover) {
      EXPECT_TRUE(key.has_value());
      // EXPECT_TRUE records the failure but goes on, and the ASSERT macros cannot be used in a
      // function that returns a value. The explicit return keeps the lines below from reading an
      // empty optional.
      if (!key) return std::nullopt;
      identity.Version = key->Version;
      identity.PublicKey = key->PublicKey;
      identity.PrivateKey = key->PrivateKey;
    } else {
      auto generated = localfiles::GenerateIdentity();
      EXPECT_OK(generated);
      if (!generated) return std::nullopt;
      identity = *generated;
    }
    EXPECT_OK(localfiles::SaveIdentity(pending_, identity));
    return identity;
  }

  // The public key of the last couple request the service got.
  std::string SentPublicKey() {
    // The service reports the last request's body as a string that itself holds JSON, so it is
    // parsed a second time. The value covers the service's whole run: if the current case sent
    // nothing, it belongs to an earlier one.
    const base::Json state = testing_util::Control(service_, "state");
    auto doc = base::ParseJson(Text(state.at("endpoints").at("couple").at("last_request"), "body"));
    EXPECT_OK(doc);
    return doc ? Text(*doc, "public_key") : "";
  }

  // The program with `before` ahead of the word couple, then --config and
  // --server (the service's URL with a trailing "/" unless `server` is
  // given), then `args`.
  testing_util::ProgramResult Couple(const std::vector<std::string>& before, const std::vector<std::string>& args,
                                     std::string_view input, std::string_view server = "") {
    // Flags in `before` stand ahead of the word couple, which checks that common flags are
    // accepted in both places. The default server gets an extra "/" that must not show up in the
    // report or in config.toml. A `server` of " " is not empty and is passed on as it is; the
    // command then falls back to the address in config.toml.
    std::vector<std::string> all = before;
    all.insert(all.end(),
               {"couple", "--config", config_, "--server", server.empty() ? service_.url + "/" : std::string(server)});
    all.insert(all.end(), args.begin(), args.end());
    return testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"), all, input);
  }

  // The service's record of the device with this public key, or null.
  base::Json ServiceDevice(std::string_view publicKey) {
    const base::Json state = testing_util::Control(service_, "state");
    const base::Json* service = base::FindMember(state, "service");
    const base::Json* devices = service == nullptr ? nullptr : base::FindMember(*service, "devices");
    // Returns JSON null here and when no device matches, so callers check is_object before they
    // read members.
    if (devices == nullptr || !devices->is_array()) return {};
    for (const base::Json& device : *devices) {
      if (Text(device, "public_key") == publicKey) return device;
    }
    return {};
  }

  testing_util::Endpoint service_;
  // Optional because a test needs a new folder for every case, not one for the fixture's lifetime.
  std::optional<testing_util::TempDir> dir_;
  std::string config_;
  std::string key_;
  std::string pending_;
};

// A regular file's bytes; nothing for anything else.
std::optional<std::string> Contents(const std::string& path) {
  // A missing path and a directory both give nothing, which is not the same as an empty file.
  // Comparing the values before and after a run therefore also notices a file that appeared or
  // vanished.
  if (!fs::is_regular_file(path)) return std::nullopt;
  return ReadFile(path);
}

// "{code}" becomes the code, "{host}" the default device name.
std::string Fill(std::string text, std::string_view code) {
  for (auto [from, to] : {std::pair<std::string_view, std::string>{"{code}", std::string(code)},
                          std::pair<std::string_view, std::string>{"{host}", DefaultName()}}) {
    // The search goes on behind the inserted text, so a replacement is not expanded again and the
    // loop ends. With the code "AB-1", "  {code} " matches at 2, becomes "  AB-1 ", and the next
    // search starts at 6.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}
// Works on its own copy of the arguments, so the constant case table keeps its placeholders.
std::vector<std::string> Fill(std::vector<std::string> args, std::string_view code) {
  for (std::string& a : args) a = Fill(a, code);
  return args;
}

TEST_F(CoupleProgramTest, CouplesAndWritesKeyFileThenConfig) {
  struct Case {
    std::string name;
    // The defaults let a case name only what differs. Designated initializers must follow the
    // order of these members, so a new member belongs where the cases can still list it in order.
    KeyFile key = KeyFile::kNone;
    Pending pending = Pending::kNone;
    std::string configText;  // config.toml before, if not empty
    std::vector<std::string> before;
    std::vector<std::string> args;
    std::string input;
    std::string prompts;  // expected before the report
    std::string wantName;
    localfiles::Config wantConfig;  // ServerURL is the service's
    // The pair of an interrupted coupling comes first, then that of an uncoupled key file, else a
    // new one is generated. A pending pair equal to the coupled key is already in use, so --force
    // does not send it again.
    Pair wantPair = Pair::kNew;
  };
  const localfiles::Config defaults = localfiles::DefaultConfig();
  localfiles::Config withWoW = defaults;
#ifdef _WIN32
  // An absolute path in this platform's form, which is expected to be saved exactly as given.
  withWoW.WoWRoot = R"(D:\Games\World of Warcraft)";
#else
  withWoW.WoWRoot = "/games/World of Warcraft";
#endif
  // A WoW folder typed relative to the current one is saved in full.
  localfiles::Config relativeWoW = defaults;
  // "./wow" is expected as the current folder joined with "wow", without the dot. This relies on
  // the started program sharing this process's current folder.
  relativeWoW.WoWRoot = base::JoinPath(base::PathToUTF8(fs::current_path()), "wow");
  // The values that the old config.toml in the matching case sets and that must survive. Its
  // server_url is not among them, because the service's address replaces it.
  localfiles::Config kept = defaults;
  kept.PollInterval = "45s";
  kept.Locale = "deDE";
  kept.Accounts = {"ACCOUNT1"};
  const std::string namePrompt = "Gerätename [{host}]: ";
  // Giving --code at all suppresses the name prompt: a blank code is asked for, the name is not.
  // The "unread" line in the third row would become the device name if the command prompted after
  // all. Blanks and "\r" around typed answers are dropped, and a last line without a line feed
  // still counts.
  const std::vector<Case> cases = {
      {.name = "typed code, empty name takes the default",
       .input = "  {code} \r\n\n",
       .prompts = kCodePrompt + namePrompt,
       .wantName = "{host}",
       .wantConfig = defaults},
      {.name = "typed code and name, input ends without a line feed",
       .input = "{code}\n  Mein PC  ",
       .prompts = kCodePrompt + namePrompt,
       .wantName = "Mein PC",
       .wantConfig = defaults},
      {.name = "code flag: no prompt, default name",
       .args = {"--code", "{code}"},
       .input = "unread\n",
       .wantName = "{host}",
       .wantConfig = defaults},
      {.name = "blank code flag: code asked for, name not",
       .args = {"--code", " "},
       .input = "{code}\n",
       .prompts = kCodePrompt,
       .wantName = "{host}",
       .wantConfig = defaults},
      {.name = "code and name flags",
       .args = {"-code={code}", "--name", "Gaming PC"},
       .wantName = "Gaming PC",
       .wantConfig = defaults},
      {.name = "wow root before the word couple: stored, no hint",
       .before = {"--wow-root", withWoW.WoWRoot},
       .args = {"--code", "{code}"},
       .wantName = "{host}",
       .wantConfig = withWoW},
      {.name = "relative wow root: saved as the full path",
       .args = {"--code", "{code}", "--wow-root", "./wow"},
       .wantName = "{host}",
       .wantConfig = relativeWoW},
      {.name = "uncoupled key file: its key pair is sent and kept; config values kept",
       .key = KeyFile::kUncoupled,
       .configText = "server_url = \"https://old.example\"\npoll_interval = \"45s\"\naccounts = [\"ACCOUNT1\"]\n"
                     "locale = \"deDE\"\n",
       .args = {"--code", "{code}"},
       .wantName = "{host}",
       .wantConfig = kept,
       .wantPair = Pair::kKeyFile},
      {.name = "coupled key file replaced with --force",
       .key = KeyFile::kCoupled,
       .args = {"--code", "{code}", "--force"},
       .wantName = "{host}",
       .wantConfig = defaults},
      {.name = "broken key file replaced with --force",
       .key = KeyFile::kBroken,
       .args = {"--force", "--code", "{code}", "--name", "Neu"},
       .wantName = "Neu",
       .wantConfig = defaults},
      {.name = "interrupted coupling: its pending key pair is sent",
       .pending = Pending::kInterrupted,
       .args = {"--code", "{code}"},
       .wantName = "{host}",
       .wantConfig = defaults,
       .wantPair = Pair::kPending},
      {.name = "uncoupled key file and an interrupted coupling: the pending pair",
       .key = KeyFile::kUncoupled,
       .pending = Pending::kInterrupted,
       .args = {"--code", "{code}"},
       .wantName = "{host}",
       .wantConfig = defaults,
       .wantPair = Pair::kPending},
      {.name = "interrupted --force: the pending pair replaces the coupled key",
       .key = KeyFile::kCoupled,
       .pending = Pending::kInterrupted,
       .args = {"--code", "{code}", "--force"},
       .wantName = "{host}",
       .wantConfig = defaults,
       .wantPair = Pair::kPending},
      {.name = "pending file left with the coupled key: --force sends a new pair",
       .key = KeyFile::kCoupled,
       .pending = Pending::kLeftover,
       .args = {"--code", "{code}", "--force"},
       .wantName = "{host}",
       .wantConfig = defaults},
      {.name = "broken pending file: a new pair",
       .pending = Pending::kBroken,
       .args = {"--code", "{code}"},
       .wantName = "{host}",
       .wantConfig = defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    // The key file comes first, because a leftover pending file is built from its key pair.
    const std::optional<localfiles::DeviceIdentity> old = PrepareKey(c.key);
    const std::optional<localfiles::DeviceIdentity> pending = PreparePending(c.pending, old);
    if (!c.configText.empty()) WriteFile(config_, c.configText);
    // A code couples only once, so every case needs a fresh one.
    const std::string code = testing_util::IssueCode(service_);

    testing_util::ProgramResult r = Couple(Fill(c.before, code), Fill(c.args, code), Fill(c.input, code));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    localfiles::Loaded<localfiles::DeviceIdentity> key = localfiles::LoadIdentity(key_);
    ASSERT_OK(key.record);
    const localfiles::DeviceIdentity& id = *key.record;
    EXPECT_TRUE(id.IsCoupled());
    EXPECT_EQ(id.DeviceName, Fill(c.wantName, code));
    // Each pair that lay on disk must be the stored one exactly when the case expects it. With an
    // uncoupled key file and an interrupted coupling, the key file's pair must differ and the
    // pending pair must match; for kNew both must differ.
    for (const auto& [what, before, pair] :
         {std::tuple{"key file", old, Pair::kKeyFile}, std::tuple{"pending file", pending, Pair::kPending}}) {
      // Nothing was written there, or a broken file without a usable pair.
      if (!before) continue;
      EXPECT_EQ(id.PublicKey == before->PublicKey, c.wantPair == pair) << what;
      EXPECT_EQ(id.PrivateKey == before->PrivateKey, c.wantPair == pair) << what;
    }
    // Coupled: the pending file has gone.
    EXPECT_FALSE(fs::exists(pending_));
    // Looking the device up by the stored public key shows that the key saved is the key the
    // service registered; the ID, name and time are then compared with that record.
    const base::Json device = ServiceDevice(id.PublicKey);
    ASSERT_TRUE(device.is_object()) << "the service does not know the stored public key";
    EXPECT_EQ(device.value("device_id", uint64_t{0}), id.DeviceID);
    EXPECT_EQ(Text(device, "name"), id.DeviceName);
    EXPECT_EQ(Text(device, "created_at"), id.CoupledAt.FormatRFC3339());

    localfiles::Loaded<localfiles::Config> cfg = localfiles::LoadConfig(config_);
    ASSERT_OK(cfg.record);
    EXPECT_TRUE(cfg.found);
    localfiles::Config want = c.wantConfig;
    // Without the trailing "/" that Couple added to the --server argument.
    want.ServerURL = service_.url;
    EXPECT_EQ(*cfg.record, want);

    // Prompts and report are checked as one string, so any further output between or after them
    // fails the case.
    EXPECT_EQ(r.out, Fill(c.prompts, code) +
                         Report(id.DeviceID, id.DeviceName, service_.url, key_, config_, want.WoWRoot.empty()));
  }
}

// A couple stopped after it saved the key file leaves the pending file with
// the coupled key, and perhaps no config.toml: couple without --force then
// writes config.toml (with this run's settings), removes the pending file
// and reports the coupling, without asking the service.
TEST_F(CoupleProgramTest, StoppedAfterTheKeyFileIsFinishedWithoutTheService) {
  struct Case {
    std::string name;
    std::string configText;         // config.toml before, if not empty
    localfiles::Config wantConfig;  // ServerURL is the service's
  };
  localfiles::Config withWoW = localfiles::DefaultConfig();
  withWoW.WoWRoot = "/games/wow";
  // The locale from the old file is kept while the folder given for this run is added.
  localfiles::Config kept = withWoW;
  kept.Locale = "deDE";
  const std::vector<Case> cases = {
      {"no config.toml yet", "", withWoW},
      {"config.toml from before", "locale = \"deDE\"\n", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    // The same key pair in both files marks a coupling that had finished. With a different pending
    // pair the same command would be refused as already coupled.
    const std::optional<localfiles::DeviceIdentity> coupled = PrepareKey(KeyFile::kCoupled);
    ASSERT_TRUE(coupled.has_value());
    (void)PreparePending(Pending::kLeftover, coupled);
    if (!c.configText.empty()) WriteFile(config_, c.configText);
    const std::string keyBefore = ReadFile(key_);
    const uint64_t requests = testing_util::Requests(service_, "couple");

    // The code was never issued, so the service would refuse it if it were asked. Success shows
    // that the command needed only the files on disk.
    testing_util::ProgramResult r = Couple({"--wow-root", "/games/wow"}, {"--code", "UNUSED"}, "");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ID and name come from the key file, and the hint is left out because --wow-root was given.
    EXPECT_EQ(r.out, Report(42, coupled->DeviceName, service_.url, key_, config_, false));
    EXPECT_EQ(testing_util::Requests(service_, "couple"), requests);
    EXPECT_EQ(ReadFile(key_), keyBefore);
    EXPECT_FALSE(fs::exists(pending_));
    localfiles::Loaded<localfiles::Config> cfg = localfiles::LoadConfig(config_);
    ASSERT_OK(cfg.record);
    localfiles::Config want = c.wantConfig;
    want.ServerURL = service_.url;
    EXPECT_EQ(*cfg.record, want);
  }
}

TEST_F(CoupleProgramTest, FailuresLeaveTheFilesAlone) {
  struct Case {
    std::string name;
    KeyFile key = KeyFile::kNone;
    Pending pending = Pending::kNone;
    bool brokenConfig = false;
    std::string configText;  // config.toml before, if not empty
    std::vector<std::string> args;
    std::string input;
    // An empty value means the local service, through Couple's default.
    std::string server;  // default: the service
    std::string next;    // the service's next couple answer (control "next"), if not empty
    int wantCode = 1;
    std::string wantOut;
    // The expected standard error, once the files are in place.
    std::function<Matcher<std::string>()> wantErr;
    uint64_t wantRequests = 0;  // couple requests the service gets
    // The new key pair stays in device.key.pending: the service may have
    // coupled it.
    bool wantNewPending = false;
  };
  // The pending file follows what is known about the service. A refusal or a redirect removes the
  // new pair. An unreachable server leaves the outcome open, and a key file that cannot be saved
  // leaves a registered device, so both keep it. A pair from an earlier interruption stays even
  // after a wrong code, since it may already be registered; it is old, so wantNewPending is false.
  // In the blank line case only the first line counts as the answer: "XYZ" is not taken as the
  // code.
  const std::vector<Case> cases = {
      {.name = "input ends before a code",
       .wantOut = kCodePrompt,
       .wantErr = [] { return Matcher<std::string>(kNoCode); }},
      {.name = "blank code line",
       .input = " \t\r\nXYZ\n",
       .wantOut = kCodePrompt,
       .wantErr = [] { return Matcher<std::string>(kNoCode); }},
      {.name = "wrong code",
       .args = {"--code", "NOT-A-CODE"},
       .wantErr = [] { return Matcher<std::string>(kCodeRefused + "\n"); },
       .wantRequests = 1},
      {.name = "wrong code after an interrupted coupling: its pair stays",
       .pending = Pending::kInterrupted,
       .args = {"--code", "NOT-A-CODE"},
       .wantErr = [] { return Matcher<std::string>(kCodeRefused + "\n"); },
       .wantRequests = 1},
      {.name = "already coupled",
       .key = KeyFile::kCoupled,
       .args = {"--code", "{code}"},
       .wantErr =
           [] {
             // The name is printed as a quoted string, so the quotes inside it are escaped: Büro
             // "PC" appears as "Büro \"PC\"".
             return Matcher<std::string>(
                 "Dieses Gerät ist bereits gekoppelt (Device-ID 42, Name \"Büro \\\"PC\\\"\").\n"
                 "Nutze --force, um ein neues Schlüsselpaar zu koppeln.\n");
           }},
      {.name = "already coupled, with an interrupted --force",
       .key = KeyFile::kCoupled,
       .pending = Pending::kInterrupted,
       .args = {"--code", "{code}"},
       .wantErr =
           [] { return Matcher<std::string>(StartsWith("Dieses Gerät ist bereits gekoppelt (Device-ID 42, ")); }},
      {.name = "broken key file",
       .key = KeyFile::kBroken,
       .args = {"--code", "{code}"},
       .wantErr =
           [this] {
             // The loader's own message is fetched from the same broken file, so this case fixes
             // the text around it and not the wording of the parser.
             return Matcher<std::string>("Fehler beim Laden der Schlüsseldatei (" + key_ +
                                         "): " + localfiles::LoadIdentity(key_).record.error().message() +
                                         "\nNutze --force zum Neuerzeugen.\n");
           }},
      {.name = "broken config.toml",
       .brokenConfig = true,
       .args = {"--code", "{code}"},
       .wantErr =
           [this] {
             return Matcher<std::string>("Fehler beim Laden der Konfiguration: " +
                                         localfiles::LoadConfig(config_).record.error().message() + "\n");
           }},
      {.name = "unreachable server",
       .args = {"--code", "{code}"},
       .server = std::string(kNothingListens),
       .wantErr =
           [] {
             // The middle of the message depends on the system's network error, so only the frame
             // and the requested address are compared.
             return Matcher<std::string>(AllOf(
                 StartsWith("Kopplung fehlgeschlagen: Verbindung zum Server nicht möglich (couple request failed: "),
                 HasSubstr(std::string(kNothingListens) + "/api/watcher/couple"), EndsWith(").\n")));
           },
       .wantNewPending = true},
      {.name = "plain http to a remote host",
       .args = {"--code", "{code}"},
       .server = "http://192.0.2.1:9",
       .wantErr = [] { return Matcher<std::string>(PlainHTTP("http://192.0.2.1:9")); }},
      {.name = "plain http to a remote host in config.toml",
       .configText = "server_url = \"HTTP://user@api.ambervale.example/\"\n",
       .args = {"--code", "{code}"},
       .server = " ",
       .wantErr = [] { return Matcher<std::string>(PlainHTTP("HTTP://user@api.ambervale.example")); }},
      {.name = "redirect",
       .args = {"--code", "{code}"},
       .next = R"({"endpoint":"couple","status":301,"body":"","count":1})",
       .wantErr = [] { return Matcher<std::string>(Redirected(301) + "\n"); },
       .wantRequests = 1},
      {.name = "key file cannot be saved",
       .key = KeyFile::kDirectory,
       .args = {"--code", "{code}", "--force"},
       .wantErr =
           [] {
             // The ID is given out by the service during the run, so the text is checked before
             // and after it.
             return Matcher<std::string>(AllOf(StartsWith("Kopplung auf dem Server erfolgreich (Device-ID "),
                                               HasSubstr("), aber Schlüsseldatei konnte nicht gespeichert werden: ")));
           },
       .wantRequests = 1,
       .wantNewPending = true},
      {.name = "help",
       .args = {"--help"},
       .wantCode = 0,
       .wantErr = [] { return Matcher<std::string>(HasSubstr("Bestehende Kopplung überschreiben")); }},
      {.name = "undefined flag",
       .args = {"--code", "{code}", "--bogus"},
       .wantCode = 2,
       .wantErr = [] { return Matcher<std::string>(HasSubstr("bogus")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    (void)PreparePending(c.pending, PrepareKey(c.key));
    // A key without a value, which is not valid TOML.
    if (c.brokenConfig) WriteFile(config_, "server_url = \n");
    if (!c.configText.empty()) WriteFile(config_, c.configText);
    // Taken after the files are in place and before the program starts, so that everything found
    // different later is the command's doing.
    const std::vector<std::string> before = testing_util::ListDir(dir_->path());
    const std::optional<std::string> keyBefore = Contents(key_);
    const std::optional<std::string> pendingBefore = Contents(pending_);
    const std::optional<std::string> configBefore = Contents(config_);
    const std::string code = testing_util::IssueCode(service_);
    const uint64_t requests = testing_util::Requests(service_, "couple");
    if (!c.next.empty()) testing_util::Control(service_, "next", c.next);

    testing_util::ProgramResult r = Couple({}, Fill(c.args, code), Fill(c.input, code), c.server);
    EXPECT_EQ(r.exitCode, c.wantCode);
    EXPECT_EQ(r.out, c.wantOut);
    // The matcher is built only now, when key_ and config_ name this case's files; the table
    // itself was made before NewCase set them.
    EXPECT_THAT(r.err, c.wantErr());
    EXPECT_EQ(testing_util::Requests(service_, "couple"), requests + c.wantRequests);

    std::vector<std::string> wantEntries = before;
    if (c.wantNewPending) {
      wantEntries.push_back("device.key.pending");
      // The listing is compared in order, so the added name has to be sorted into its place.
      std::sort(wantEntries.begin(), wantEntries.end());
      localfiles::Loaded<localfiles::DeviceIdentity> pending = localfiles::LoadIdentity(pending_);
      ASSERT_OK(pending.record);
      EXPECT_FALSE(pending.record->IsCoupled());
      // Without a request in this case the service's last recorded body belongs to an earlier
      // coupling and holds another key.
      if (c.wantRequests > 0) {
        EXPECT_EQ(pending.record->PublicKey, SentPublicKey());
      }
    } else {
      // Covers both outcomes: an interrupted pair stays byte for byte, and where there was no
      // pending file there is none now.
      EXPECT_EQ(Contents(pending_), pendingBefore);
    }
    // Any extra entry fails here, such as a temporary file left by a save that did not finish.
    EXPECT_EQ(testing_util::ListDir(dir_->path()), wantEntries);
    EXPECT_EQ(Contents(key_), keyBefore);
    EXPECT_EQ(Contents(config_), configBefore);
    // For a directory Contents gives nothing both before and after, so the comparison above cannot
    // see whether something was put into it.
    if (c.key == KeyFile::kDirectory) {
      EXPECT_THAT(testing_util::ListDir(key_), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace app
