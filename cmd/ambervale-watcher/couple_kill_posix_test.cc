// The built program's couple command killed (SIGKILL) while the local
// service holds its request, which the service then accepts: the device is
// registered with a key the killed command never saved in device.key. The
// pending key file keeps that key; `run` and `status` see no coupling (and an
// older coupling stays usable); couple with the same code again ends with the
// device the service registered, and run --once uploads with it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/localfiles/key.h"
#include "internal/testing/account_file.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/instance_isolation.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The service's devices (device_id, name, public_key, ...).
std::vector<base::Json> ServiceDevices(const testing_util::Endpoint& service) {
  const base::Json state = testing_util::Control(service, "state");
  const base::Json* inner = base::FindMember(state, "service");
  const base::Json* devices = inner == nullptr ? nullptr : base::FindMember(*inner, "devices");
  if (devices == nullptr || !devices->is_array()) return {};
  return std::vector<base::Json>(devices->begin(), devices->end());
}

// The ID of the service's device with this public key, or 0.
uint64_t DeviceWithKey(const testing_util::Endpoint& service, std::string_view publicKey) {
  for (const base::Json& device : ServiceDevices(service)) {
    if (device.value("public_key", "") == publicKey) return device.value("device_id", uint64_t{0});
  }
  return 0;
}

TEST(CoupleKillTest, CoupleAgainWithTheSameCodeEndsTheInterruptedCoupling) {
  const testing_util::Endpoints* endpoints = testing_util::RequireShared();
  if (endpoints == nullptr) return;
  const testing_util::Endpoint& service = endpoints->http;
  testing_util::Control(service, "reset");
  const fs::path watcher = testing_util::BuiltProgram("ambervale-watcher");

  struct Case {
    std::string name;
    bool coupledBefore;  // a working coupling from an earlier code, replaced with --force
  };
  const std::vector<Case> cases = {{"first coupling", false}, {"--force over a working coupling", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir dir;
    testing_util::ScopedInstanceIsolation isolation;
    const std::string config = dir.Join("config.toml");
    const std::string key = dir.Join("device.key");
    const std::string pending = localfiles::PendingKeyPath(key);
    const std::string wow = dir.Join("wow");
    testing_util::WriteFile(fs::path(wow) / "WTF" / "Account" / "Main" / "SavedVariables" / "AmberVale.lua",
                            testing_util::kAccountFile);
    auto couple = [&](const std::string& code) {
      std::vector<std::string> args = {"couple", "--config", config, "--server",   service.url, "--code",
                                       code,     "--name",   "Kill", "--wow-root", wow};
      if (c.coupledBefore) args.push_back("--force");
      return args;
    };
    auto runOnce = [&] {
      return testing_util::RunProgram(watcher,
                                      {"run", "--once", "--config", config, "--wow-root", wow, "--server", service.url},
                                      {}, isolation.childEnvironment());
    };

    std::string keyBefore;
    if (c.coupledBefore) {
      testing_util::ProgramResult first =
          testing_util::RunProgram(watcher, {"couple", "--config", config, "--server", service.url, "--code",
                                             testing_util::IssueCode(service), "--wow-root", wow});
      ASSERT_EQ(first.exitCode, 0) << first.err;
      keyBefore = testing_util::ReadFile(key);
    }
    const size_t devicesBefore = ServiceDevices(service).size();

    // The service holds the request until the command is gone, then
    // registers the device.
    const std::string code = testing_util::IssueCode(service);
    testing_util::Control(service, "next", R"({"endpoint":"couple","delay_ms":60000})");
    auto child = base::ChildProcess::Start(watcher.string(), couple(code));
    ASSERT_OK(child);
    testing_util::Control(service, "await-held", R"({"count":1,"timeout_ms":30000})");
    // The key pair on its way is saved already.
    localfiles::Loaded<localfiles::DeviceIdentity> sent = localfiles::LoadIdentity(pending);
    ASSERT_OK(sent.record);
    ASSERT_TRUE(sent.found);
    EXPECT_FALSE(sent.record->IsCoupled());
    auto killed = (*child)->Stop(SIGKILL);
    ASSERT_OK(killed);
    EXPECT_EQ(*killed, 128 + SIGKILL);
    testing_util::Control(service, "release");
    uint64_t registered = 0;
    for (int i = 0; i < 300 && registered == 0; ++i) {
      registered = DeviceWithKey(service, sent.record->PublicKey);
      if (registered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(registered, 0u) << "the service did not register the held coupling";

    // Until then the device is not coupled with that key: run and status
    // say what they say without the new coupling.
    const testing_util::ProgramResult status =
        testing_util::RunProgram(watcher, {"status", "--config", config}, {}, isolation.childEnvironment());
    EXPECT_EQ(status.exitCode, 0) << status.err;
    const testing_util::ProgramResult before = runOnce();
    if (c.coupledBefore) {
      EXPECT_EQ(testing_util::ReadFile(key), keyBefore);
      EXPECT_THAT(status.out, HasSubstr("  Status:        gekoppelt\n"));
      EXPECT_EQ(before.exitCode, 0) << before.err;
      EXPECT_THAT(before.out, HasSubstr(R"("msg":"events upload accepted")"));
    } else {
      EXPECT_FALSE(fs::exists(key));
      EXPECT_THAT(status.out, HasSubstr("  Status:        nicht gekoppelt (keine Schlüsseldatei)\n"));
      EXPECT_EQ(before.exitCode, 1);
      EXPECT_THAT(before.err, HasSubstr("Gerät ist noch nicht gekoppelt ("));
    }

    // The same code again: the device the service registered.
    const testing_util::ProgramResult again = testing_util::RunProgram(watcher, couple(code));
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_THAT(again.out, HasSubstr("  Device-ID:     " + std::to_string(registered) + "\n"));
    localfiles::Loaded<localfiles::DeviceIdentity> coupled = localfiles::LoadIdentity(key);
    ASSERT_OK(coupled.record);
    EXPECT_TRUE(coupled.record->IsCoupled());
    EXPECT_EQ(coupled.record->DeviceID, registered);
    EXPECT_EQ(coupled.record->PublicKey, sent.record->PublicKey);
    EXPECT_EQ(coupled.record->PrivateKey, sent.record->PrivateKey);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(ServiceDevices(service).size(), devicesBefore + 1);

    // The account's events went to the old device; the new one gets them
    // afresh.
    fs::remove(dir.Join("state.json"));
    const testing_util::ProgramResult after = runOnce();
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_THAT(after.out, HasSubstr(R"("msg":"events upload accepted")"));
  }
}

}  // namespace
}  // namespace app
