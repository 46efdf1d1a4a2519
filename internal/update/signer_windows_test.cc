// The signer check against real Authenticode signatures: copies of this test
// program signed by the build with two certificates made for it
// (scripts/make-signed-samples.sh). Wine's WinVerifyTrust checks the file's
// digest and the signature, but trusts a self-signed certificate without it
// being in a root store (docs/windows.md): "same signer accepted" holds here
// for the thumbprint comparison, not for the chain to a trusted root.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/testing/testing.h"
#include "internal/update/signer.h"

namespace update {
namespace {

namespace fs = std::filesystem;

class SignerWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_util::BuiltProgram("update_test").parent_path() / "signing";
    if (!fs::exists(dir_ / "test.thumbprint")) {
      GTEST_SKIP() << "no signed samples in " << dir_.string() << " (the build needs openssl and osslsigncode)";
    }
  }
  std::string Sample(const char* name) const { return base::PathToUTF8(dir_ / name); }

  fs::path dir_;
};

TEST_F(SignerWindowsTest, ASetupSignedWithTheRunningProgramsCertificateIsAccepted) {
  const std::string want(base::TrimSpace(testing_util::ReadFile(dir_ / "test.thumbprint")));

  base::Result<SignerCheck> check = CheckSameSigner(Sample("running.exe"), Sample("setup.exe"));
  ASSERT_OK(check);
  EXPECT_TRUE(check->RunningSigned);
  EXPECT_EQ(check->Thumbprint, want) << "the thumbprint is the certificate's SHA-256";
  base::Result<std::optional<std::string>> running = SignerThumbprint(Sample("running.exe"));
  ASSERT_OK(running);
  EXPECT_EQ(running->value_or(""), want);
}

TEST_F(SignerWindowsTest, ASignedRunningProgramRefusesEverySetupNotSignedByItsCertificate) {
  struct Row {
    const char* setup;
    const char* says;
  };
  for (const Row& row : {Row{"other.exe", "is signed with another certificate"}, Row{"unsigned.exe", "is not signed"},
                         Row{"tampered.exe", "does not hold"}}) {
    SCOPED_TRACE(row.setup);
    base::Result<SignerCheck> check = CheckSameSigner(Sample("running.exe"), Sample(row.setup));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().Is(ErrNotSameSigner())) << check.error().message();
    EXPECT_NE(check.error().message().find(row.says), std::string::npos) << check.error().message();
  }
  base::Result<SignerCheck> missing = CheckSameSigner(Sample("running.exe"), Sample("gone.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
}

TEST_F(SignerWindowsTest, AnUnsignedRunningProgramSkipsTheCheck) {
  for (const char* setup : {"setup.exe", "other.exe", "unsigned.exe"}) {
    SCOPED_TRACE(setup);
    base::Result<SignerCheck> check = CheckSameSigner(Sample("unsigned.exe"), Sample(setup));
    ASSERT_OK(check);
    EXPECT_FALSE(check->RunningSigned);
    EXPECT_EQ(check->Thumbprint, "");
  }
  base::Result<std::optional<std::string>> thumbprint = SignerThumbprint(Sample("unsigned.exe"));
  ASSERT_OK(thumbprint);
  EXPECT_FALSE(thumbprint->has_value());
}

}  // namespace
}  // namespace update
