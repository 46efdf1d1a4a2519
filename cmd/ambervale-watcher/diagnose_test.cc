#include "cmd/ambervale-watcher/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/ambervale-watcher/commands.h"
#include "cmd/ambervale-watcher/status.h"
#include "internal/api/scripted_http.h"
#include "internal/base/env.h"
#include "internal/base/hex.h"
#include "internal/base/paths.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/localfiles/key.h"
#include "internal/testing/account_file.h"
#include "internal/testing/instance_isolation.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Standard base64 with padding, written here so that the check does not
// lean on the program's own encoders.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](size_t at) { return at < bytes.size() ? uint32_t{static_cast<uint8_t>(bytes[at])} : 0u; };
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class DiagnosisTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_.Join(std::string(name)); }
  commonFlags flags() const {
    commonFlags f;
    f.configPath = path("config.toml");
    f.serverURL = "https://service.example";
    return f;
  }

  testing_util::ScopedInstanceIsolation isolation_;
  testing_util::TempDir dir_;
};

// A device coupled with a code, an account file and a long log: the file
// carries the version, the system, the report, the icon's state, the
// configuration, the last 200 log records and each AmberVale.lua's size
// and time, and none of the key's bytes nor the code.
TEST_F(DiagnosisTest, CarriesWhatSupportNeedsAndNoSecret) {
  constexpr std::string_view kCode = "XK7Q-93ZB";
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  http->Answer(201, R"({"device_id":4711,"name":"Küchen-PC","status":"active"})");
  std::istringstream noInput;
  std::ostringstream out, err;
  commonFlags coupling = flags();
  coupling.wowRoot = path("wow");
  ASSERT_EQ(cmdCouple({"--code", std::string(kCode), "--name", "Küchen-PC"}, noInput, out, err, coupling, http), 0)
      << err.str();
  const std::string sv = testing_util::AccountLua({.events = {{.item = 19019, .hash = "1111111111111111"}}});
  testing_util::WriteFile(
      base::PathFromUTF8(base::JoinPath(path("wow"), "WTF/Account/12345678#1/SavedVariables/AmberVale.lua")), sv);
  std::string log;
  for (int i = 1; i <= 250; ++i) log += fmt::format("{{\"time\":\"2026-01-01T00:00:00Z\",\"msg\":\"record {}\"}}\n", i);
  testing_util::WriteFile(base::PathFromUTF8(path("watcher.log")), log);

  const std::string text = makeDiagnosis(flags(), "Symbol:  alles in Ordnung", base::Time::FromUnix(1765800000));

  EXPECT_THAT(text, HasSubstr(fmt::format("Version:        {}\n", buildinfo::kVersion)));
  EXPECT_THAT(text, HasSubstr("System:         " + base::OSVersion() + "\n"));
  EXPECT_THAT(text, HasSubstr("--- Symbol im Infobereich ---\nSymbol:  alles in Ordnung\n"));
  EXPECT_THAT(text, HasSubstr(makeStatusReport(flags()).text));
  EXPECT_THAT(text, HasSubstr("  Device-ID:     4711\n"));
  EXPECT_THAT(text, HasSubstr("--- config.toml ---\n" + testing_util::ReadFile(path("config.toml"))));
  EXPECT_THAT(text,
              HasSubstr(fmt::format("12345678#1 \u2013 Thrall\n  {}\n  {} Bytes, geändert ",
                                    base::JoinPath(path("wow"), "WTF/Account/12345678#1/SavedVariables/AmberVale.lua"),
                                    sv.size())));
  EXPECT_THAT(text, HasSubstr("--- watcher.log, die letzten 200 Einträge ---\n{\"time\":\"2026-01-01T00:00:00Z\","
                              "\"msg\":\"record 51\"}\n"));
  EXPECT_THAT(text, Not(HasSubstr("\"record 50\"")));
  EXPECT_TRUE(text.ends_with("\"record 250\"}\n"));

  localfiles::Loaded<localfiles::DeviceIdentity> key = localfiles::LoadIdentity(path("device.key"));
  ASSERT_OK(key.record);
  ASSERT_EQ(key.record->PrivateKey.size(), 128u);
  const std::string privateHex = key.record->PrivateKey;
  const std::string seedHex = privateHex.substr(0, 64);
  const std::string privateBytes = *base::HexDecode(privateHex);
  const std::string seedBytes = privateBytes.substr(0, 32);
  for (const std::string& secret : {privateHex, seedHex, Upper(privateHex), Upper(seedHex), Base64(privateBytes),
                                    Base64(seedBytes), std::string(kCode), std::string("XK7Q93ZB")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
  // Unpadded and URL-safe base64 share their first 40 characters with the
  // padded standard form of the seed.
  EXPECT_THAT(text, Not(HasSubstr(Base64(seedBytes).substr(0, 40))));
}

// The log's backup continues a short log; a missing log gives none.
TEST_F(DiagnosisTest, LogRecordsContinueIntoTheBackup) {
  testing_util::WriteFile(base::PathFromUTF8(path("watcher.log.1")), "a\nb\nc\n");
  testing_util::WriteFile(base::PathFromUTF8(path("watcher.log")), "d\ne");
  EXPECT_EQ(lastLogRecords(path("watcher.log"), 4), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(lastLogRecords(path("watcher.log"), 2), (std::vector<std::string>{"d", "e"}));
  EXPECT_TRUE(lastLogRecords(path("missing.log"), 2).empty());
}

// The console's way writes diagnose.txt beside config.toml and says where;
// the usage text of the program stays that of its four commands.
TEST_F(DiagnosisTest, ConsoleCommandSavesTheFile) {
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(runCLI({"--config", path("config.toml"), "diagnose"}, in, out, err, ""), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Diagnose gespeichert: " + path("diagnose.txt") + "\nDiese Datei kannst du dem Support schicken.\n");
  EXPECT_THAT(testing_util::ReadFile(path("diagnose.txt")),
              ::testing::StartsWith("Ambervale Watcher \u2013 Diagnose\n"));
  std::ostringstream usage, none;
  ASSERT_EQ(runCLI({"help"}, in, usage, none, ""), 0);
  EXPECT_THAT(usage.str(), Not(HasSubstr("diagnose")));
}

}  // namespace
}  // namespace app
