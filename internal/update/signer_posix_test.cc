// Outside Windows every program is an ELF file without Authenticode: the
// signer check says "not signed" for it, whatever the setup is, and refuses
// to answer for a file it cannot judge.
#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/testing/testing.h"
#include "internal/update/signer.h"

namespace update {
namespace {

TEST(SignerPosixTest, AnELFProgramIsNotSigned) {
  base::Result<std::string> self = base::ExecutablePath();
  ASSERT_OK(self);
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.path() / "setup.exe", "MZ not really a program");

  base::Result<SignerCheck> check = CheckSameSigner(*self, dir.Join("setup.exe"));
  ASSERT_OK(check);
  EXPECT_FALSE(check->RunningSigned);
  EXPECT_EQ(check->Thumbprint, "");
  base::Result<std::optional<std::string>> thumbprint = SignerThumbprint(*self);
  ASSERT_OK(thumbprint);
  EXPECT_FALSE(thumbprint->has_value());
}

TEST(SignerPosixTest, AFileThatIsNoELFProgramOrMissingIsAnError) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.path() / "program.exe", "MZ\x90\x00 a Windows program");

  EXPECT_THAT(CheckSameSigner(dir.Join("program.exe"), dir.Join("program.exe")),
              IsErrorWith("can be checked on Windows only"));
  EXPECT_THAT(SignerThumbprint(dir.Join("program.exe")), IsErrorWith("can be checked on Windows only"));
  base::Result<SignerCheck> missing = CheckSameSigner(dir.Join("gone"), dir.Join("program.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace update
