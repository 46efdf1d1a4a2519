// What the Windows tests of the built programs share: one watcher's files in
// a temporary folder, a device coupled once per test program with the local
// service (a Linux program the Windows test script starts;
// AMBERVALE_DEVSERVICE_URL), and starting a watcher program. The
// single-instance lock has one fixed name per session, so these tests share
// it with any watcher running in the same session (under Wine: the prefix).
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/base/env.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/lifecycle/instance.h"
#include "internal/localfiles/key.h"
#include "internal/testing/account_file.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace app {

namespace fs = std::filesystem;

inline constexpr std::string_view kRunning = "  Status:        läuft\n";

inline std::string Utf8(const fs::path& p) { return base::PathToUTF8(p); }

inline void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One watcher's files: config.toml, device.key, state.json and watcher.log
// side by side, and a WoW folder with one account.
struct Home {
  Home() {
    testing_util::WriteFile(
        fs::path(base::PathFromUTF8(wow())) / "WTF" / "Account" / "Main" / "SavedVariables" / "AmberVale.lua",
        testing_util::kAccountFile);
  }
  std::string config() const { return dir.Join("config.toml"); }
  std::string key() const { return dir.Join("device.key"); }
  std::string state() const { return dir.Join("state.json"); }
  std::string log() const { return dir.Join("watcher.log"); }
  std::string wow() const { return dir.Join("wow"); }
  std::vector<std::string> args(std::string_view command, const std::string& server,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> out = {std::string(command), "--config", config(), "--wow-root", wow(),
                                    "--server",           server};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  testing_util::TempDir dir;
};

class WatcherWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::optional<std::string> url = base::LookupEnv("AMBERVALE_DEVSERVICE_URL");
    if (!url || url->empty()) return;
    const std::string code = IssueCode(*url);
    ASSERT_FALSE(code.empty());
    auto identity = localfiles::GenerateIdentity();
    ASSERT_OK(identity);
    auto answer = api::NewAPIClient(*url)->Couple(base::Context::Background(), code, identity->PublicKey, "PC");
    ASSERT_OK(answer);
    identity->DeviceID = answer->DeviceID;
    url_ = new std::string(*url);
    coupled_ = new localfiles::DeviceIdentity(*identity);
  }
  static void TearDownTestSuite() {
    delete url_;
    delete coupled_;
    url_ = nullptr;
    coupled_ = nullptr;
  }
  void SetUp() override {
    if (coupled_ == nullptr) GTEST_SKIP() << "no local service (AMBERVALE_DEVSERVICE_URL)";
    ASSERT_FALSE(lifecycle::isInstanceRunning(lifecycle::kInstanceLockName)) << "a watcher runs in this session";
  }
  void Couple() { ASSERT_OK(localfiles::SaveIdentity(home_.key(), *coupled_)); }

  // A one-time coupling code from the service; empty (and the test failed)
  // when there is none.
  static std::string IssueCode(const std::string& url) { return testing_util::IssueCode({.url = url}); }

  static testing_util::ProgramResult Run(const std::vector<std::string>& args,
                                         std::string_view program = "ambervale-watcher") {
    return testing_util::RunProgram(testing_util::BuiltProgram(program), args);
  }

  // Starts a watcher program and waits until its runner has started.
  static std::unique_ptr<base::ChildProcess> Start(const std::vector<std::string>& args,
                                                   std::string_view program = "ambervale-watcher") {
    auto child = base::ChildProcess::Start(Utf8(testing_util::BuiltProgram(program)), args);
    EXPECT_OK(child);
    if (!child) return nullptr;
    base::Status started = testing_util::WaitForRecord(**child, "watcher started");
    EXPECT_OK(started);
    return started ? std::move(*child) : nullptr;
  }

  inline static std::string* url_ = nullptr;
  inline static localfiles::DeviceIdentity* coupled_ = nullptr;
  Home home_;
};

inline std::string Exiting(int code, std::string_view reason) {
  return testing_util::Rec("INFO", "watcher exiting",
                           {{"exit_code", std::to_string(code)}, {"reason", testing_util::Q(reason)}});
}

}  // namespace app
