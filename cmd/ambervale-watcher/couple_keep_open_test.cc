// The couple command with its console kept open, as the icon's "Neu koppeln
// …" starts it: the built program against the local service.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lifecycle/console.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

// Asked to keep its console open, the command asks for a key after every
// outcome, once it has printed it, and then ends with the outcome's exit
// code; where standard input is no console, a line stands for the key.
TEST(CoupleKeepOpenTest, WaitsForAKeyAfterTheOutcome) {
  const testing_util::Endpoints* endpoints = testing_util::RequireShared();
  if (endpoints == nullptr) return;
  const testing_util::Endpoint& service = endpoints->http;
  testing_util::Control(service, "reset");  // the rate limit of refused codes

  const std::string keyPrompt = "\nWeiter mit einer beliebigen Taste …";
  const std::string codeRefused =
      "Kopplung fehlgeschlagen: Code ungültig, abgelaufen (10 Min.) oder bereits verwendet. Bitte auf der "
      "Konto-Seite einen neuen Code erzeugen.\n";
  const std::string keepOpen = std::string(lifecycle::kKeepConsoleOpenVar) + "=1";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{code}" becomes a fresh code
    std::string env;
    int wantCode;
    std::string wantOutStart;
    std::string wantErr;
    bool wantKeyPrompt;
  };
  const Case cases[] = {
      {"coupled", {"--code", "{code}"}, keepOpen, 0, "Kopplung erfolgreich!\n", "", true},
      {"wrong code", {"--code", "NOT-A-CODE"}, keepOpen, 1, "", codeRefused, true},
      {"no code typed",
       {},
       keepOpen,
       1,
       "Kopplungscode aus deinem Ambervale-Konto eingeben: ",
       "Kein Kopplungscode eingegeben. Abbruch.\n",
       true},
      {"not asked to",
       {"--code", "NOT-A-CODE"},
       std::string(lifecycle::kKeepConsoleOpenVar) + "=0",
       1,
       "",
       codeRefused,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir dir;
    std::vector<std::string> args = {"couple", "--config", dir.Join("config.toml"), "--server", service.url, "--force"};
    for (const std::string& a : c.args) args.push_back(a == "{code}" ? testing_util::IssueCode(service) : a);
    // The answer to the key prompt follows the answer to the code prompt.
    const testing_util::ProgramResult r =
        testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"), args, "\n\n", {c.env});
    EXPECT_EQ(r.exitCode, c.wantCode);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_TRUE(r.out.starts_with(c.wantOutStart)) << r.out;
    EXPECT_EQ(r.out.ends_with(keyPrompt), c.wantKeyPrompt) << r.out;
    EXPECT_EQ(std::filesystem::exists(dir.Join("device.key")), c.wantCode == 0);
  }
}

}  // namespace
}  // namespace app
