// The built program's couple command when the folder of its key file or of
// config.toml refuses writes: a full disk, a read-only one (a real tmpfs,
// see testing_util::SmallDisk) and a folder of another user, with the
// program started from a thread on which permission bits bind even root
// (testing_util::WithoutAccessOverride). Where device.key's folder refuses,
// the key pair to be coupled cannot be saved beside it, so nothing is sent
// and the code stays unused; where only config.toml's does, the coupling
// stands. Either way the command names the file it could not save and exits
// 1, the old files stay whole, and coupling succeeds once the fault is gone
// (with the same code where it was not used).
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/faults.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_util::SmallDisk;
using testing_util::WriteFault;

TEST(CoupleFaultsTest, UnwritableFolderKeepsTheOldFiles) {
  auto endpoints = testing_util::Shared();
  ASSERT_OK(endpoints) << "cannot start the local service";
  const testing_util::Endpoint& service = endpoints->http;
  testing_util::Control(service, "reset");

  struct Fault {
    std::string name;
    WriteFault fault;
    std::string cause;  // the end of the message
  };
  // The folder's mode is set, as for every private file, before the write:
  // on a read-only disk and in another user's folder that step fails.
  const std::vector<Fault> faults = {
      {"disk full", WriteFault::kDiskFull, "No space left on device"},
      {"read-only", WriteFault::kReadOnly, "Read-only file system"},
      {"another user's folder", WriteFault::kAccessDenied, "Operation not permitted"},
  };
  // Which file lies in the faulty folder; the pending key pair beside
  // device.key is written first, before the request.
  struct Target {
    std::string name;
    bool keyThere;
    std::string message;
  };
  const std::vector<Target> targets = {
      {"both files", true, "Fehler beim Speichern des Schlüsselpaars ("},
      {"config.toml only", false,
       "Warnung: Schlüsseldatei gespeichert, aber config.toml konnte nicht geschrieben werden: "},
  };
  for (const Target& t : targets) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(t.name + ", " + f.name);
      auto disk = SmallDisk::Mount(1 << 20);
      SKIP_IF_FAULT_UNAVAILABLE(disk);
      ASSERT_OK(disk);
      testing_util::TempDir elsewhere;
      const fs::path folder = (*disk)->Join("Ambervale");
      const std::string config = (folder / "config.toml").string();
      const std::string key = t.keyThere ? (folder / "device.key").string() : elsewhere.Join("device.key");
      // A coupled device from before, with a setting of its own.
      localfiles::Config old = localfiles::DefaultConfig();
      old.Locale = "deDE";
      ASSERT_OK(localfiles::SaveConfig(config, old));
      auto oldIdentity = localfiles::GenerateIdentity();
      ASSERT_OK(oldIdentity);
      oldIdentity->DeviceID = 42;
      oldIdentity->DeviceName = "Alt";
      ASSERT_OK(localfiles::SaveIdentity(key, *oldIdentity));
      const std::string configBefore = testing_util::ReadFile(config);
      const std::string keyBefore = testing_util::ReadFile(key);

      auto couple = [&](const std::string& code, bool force = true) {
        std::vector<std::string> args = {"couple",    "--config", config, "--key",  key,  "--server",
                                         service.url, "--code",   code,   "--name", "Neu"};
        if (force) args.push_back("--force");
        return testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"), args);
      };
      const std::string code = testing_util::IssueCode(service);
      const uint64_t requests = testing_util::Requests(service, "couple");
      base::Status started = testing_util::StartFault(f.fault, **disk, folder);
      SKIP_IF_FAULT_UNAVAILABLE(started);
      ASSERT_OK(started);
      testing_util::ProgramResult r;
      EXPECT_OK(testing_util::UnderFault(f.fault, [&] { r = couple(code); }));
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      if (t.keyThere) {
        EXPECT_THAT(r.err, AllOf(StartsWith(t.message + key + ".pending): "),
                                 EndsWith(f.cause + "\nDer Kopplungscode wurde nicht verwendet.\n")));
        EXPECT_EQ(testing_util::Requests(service, "couple"), requests);
        EXPECT_EQ(testing_util::ReadFile(key), keyBefore);
        EXPECT_FALSE(fs::exists(localfiles::PendingKeyPath(key)));
      } else {
        EXPECT_THAT(r.err, AllOf(StartsWith(t.message), EndsWith(f.cause + "\n")));
        auto saved = localfiles::LoadIdentity(key);
        ASSERT_OK(saved.record);
        EXPECT_EQ(saved.record->DeviceName, "Neu");
      }
      EXPECT_EQ(testing_util::ReadFile(config), configBefore);
      EXPECT_THAT(testing_util::AtomicTempFiles(folder), IsEmpty());
      EXPECT_THAT(testing_util::AtomicTempFiles(elsewhere.path()), IsEmpty());

      // Once the fault is gone, coupling again writes both files.
      ASSERT_OK(testing_util::EndFault(f.fault, **disk, folder));
      if (!t.keyThere) {
        // The coupling stands: without --force, couple writes config.toml
        // and asks the service nothing.
        const uint64_t sent = testing_util::Requests(service, "couple");
        r = couple(code, false);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.out, StartsWith("Kopplung erfolgreich!\n"));
        EXPECT_EQ(testing_util::Requests(service, "couple"), sent);
        EXPECT_FALSE(fs::exists(localfiles::PendingKeyPath(key)));
        auto cfg = localfiles::LoadConfig(config);
        ASSERT_OK(cfg.record);
        EXPECT_EQ(cfg.record->ServerURL, service.url);
      }
      r = couple(t.keyThere ? code : testing_util::IssueCode(service));
      EXPECT_EQ(r.exitCode, 0) << r.err;
      auto saved = localfiles::LoadIdentity(key);
      ASSERT_OK(saved.record);
      EXPECT_EQ(saved.record->DeviceName, "Neu");
      auto cfg = localfiles::LoadConfig(config);
      ASSERT_OK(cfg.record);
      EXPECT_EQ(cfg.record->Locale, "deDE");
      EXPECT_EQ(cfg.record->ServerURL, service.url);
    }
  }
}

}  // namespace
}  // namespace app
