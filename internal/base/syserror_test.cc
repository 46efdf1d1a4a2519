/*
 * Checks that an errno value turned into an Error keeps its text, its code and its cause, and is
 * still classified after another layer of wrapping. Expected texts come from the code itself,
 * since the system's wording differs between platforms.
 */
#include "internal/base/syserror.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SystemErrorTest, NamesTheOperationAndKeepsTheCode) {
  const Error err = SystemError("pipe", ErrnoCode(EMFILE));
  EXPECT_EQ(err.message(), "pipe: " + ErrnoCode(EMFILE).message());
  const SystemErrorDetail* detail = err.As<SystemErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, ErrnoCode(EMFILE));
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), ErrnoCode(EMFILE).message());
}

TEST(SystemErrorTest, FormattedOperation) {
  const Error err = SystemError(fmt::format("lock {}", "/run/a.lock"), ErrnoCode(EAGAIN));
  EXPECT_EQ(err.message(), "lock /run/a.lock: " + ErrnoCode(EAGAIN).message());
}

TEST(SystemErrorTest, IsRecognisedThroughWrapping) {
  struct Case {
    int number;
    bool notExist;
    bool busy;
  };
  // EACCES counts as busy, just as EBUSY does, while EEXIST is neither busy nor missing.
  for (const Case& c : {Case{ENOENT, true, false}, Case{EBUSY, false, true}, Case{EACCES, false, true},
                        Case{EMFILE, false, false}, Case{EEXIST, false, false}}) {
    SCOPED_TRACE(c.number);
    // The extra layer makes the predicates look beyond the outermost error.
    const Error err = Wrapf(SystemError("open x", ErrnoCode(c.number)), "load config");
    EXPECT_EQ(IsNotExist(err), c.notExist);
    EXPECT_EQ(IsFileBusy(err), c.busy);
  }
}

}  // namespace
}  // namespace base
