// Where the POSIX lock lives, and that the kernel drops it with its process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/lifecycle/instance.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

using testing_util::ScopedEnv;

TEST(InstanceLockPosixTest, LockFileInTheRuntimeDirectory) {
  testing_util::TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto lock = acquireInstanceLock(kInstanceLockName);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  struct stat st {};
  ASSERT_EQ(stat(runtime.Join("Local_AmbervaleWatcher.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(isInstanceRunning(kInstanceLockName));
}

TEST(InstanceLockPosixTest, PrivateDirectoryWithoutRuntimeDirectory) {
  testing_util::TempDir tmp;
  // With this variable unset, lockDir falls back to TMPDIR, which puts the lock directory inside
  // `tmp`.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::string dir = tmp.Join("ambervale-watcher-" + std::to_string(getuid()));
  // Looking (as `status` does) creates no folder.
  EXPECT_FALSE(isInstanceRunning(kInstanceLockName));
  struct stat none {};
  EXPECT_NE(stat(dir.c_str(), &none), 0);
  {
    // The lock lives only in this block; its destructor releases it, so the refusal below cannot
    // come from a lock still held.
    auto lock = acquireInstanceLock(kInstanceLockName);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(isInstanceRunning(kInstanceLockName));
  }
  // A directory that others may enter is not trusted with the lock.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // mkdir fails with EEXIST, which lockDir accepts, but its mode check then refuses the directory:
  // 0777 & 077 is not zero.
  auto lock = acquireInstanceLock(kInstanceLockName);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().Is(ErrInstanceRunning()));
  EXPECT_FALSE(isInstanceRunning(kInstanceLockName));
}

TEST(InstanceLockPosixTest, KilledHolderLeavesNoStaleLock) {
  testing_util::TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the lock after the fork, so the parent holds no copy of the descriptor that
  // would keep the lock alive once the child is gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquireInstanceLock(kInstanceLockName);
    const char ok = lock.has_value() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // Keeps `lock` in scope until SIGKILL, so no destructor runs and only the kernel can drop the
    // lock.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking if the child
  // dies before it reports.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  EXPECT_TRUE(isInstanceRunning(kInstanceLockName));
  auto refused = acquireInstanceLock(kInstanceLockName);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInstanceRunning()));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child to end makes sure its descriptors are closed before the probe; kill
  // alone only sends the signal.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(isInstanceRunning(kInstanceLockName));
  auto lock = acquireInstanceLock(kInstanceLockName);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
}

}  // namespace
}  // namespace lifecycle
