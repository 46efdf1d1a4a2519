/*
 * Checks how errors are wrapped, recognised and passed on. Text and identity are tested apart,
 * because equal text must not make two errors equal. Small helpers supply a typed detail, a
 * sentinel and functions that can fail, the last of these to drive the propagation macros.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

class StatusDetail : public ErrorDetail {
 public:
  explicit StatusDetail(int status) : status(status) {}
  int status;
};

Error Sentinel() {
  // The static keeps one node for the whole run, and the copies returned share it. A new sentinel
  // on each call would never match an earlier one.
  static const Error kErr = Error::Sentinel("another instance is running");
  return kErr;
}

TEST(ErrorTest, WrapfPrefixesContextAndKeepsCause) {
  Error cause("file not found");
  Error wrapped = Wrapf(Wrapf(cause, "read config {}", "/x/config.toml"), "load");
  EXPECT_EQ(wrapped.message(), "load: read config /x/config.toml: file not found");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "read config /x/config.toml: file not found");
  // Wrapf stores a copy of cause, but a copy shares its node and so keeps the identity.
  EXPECT_TRUE(wrapped.Is(cause));
}

TEST(ErrorTest, SentinelIsRecognisedByIdentityNotText) {
  Error sameText("another instance is running");
  EXPECT_FALSE(sameText.Is(Sentinel()));
  EXPECT_TRUE(Sentinel().Is(Sentinel()));
  Error deep = Wrapf(Wrapf(Sentinel(), "acquire"), "start");
  EXPECT_TRUE(deep.Is(Sentinel()));
  EXPECT_FALSE(Error("x").Is(Sentinel()));
}

TEST(ErrorTest, TypedDetailIsFoundThroughAnyDepth) {
  Error api = Error::WithDetail("server HTTP 429", std::make_shared<StatusDetail>(429));
  Error wrapped = Wrapf(Wrapf(api, "upload"), "poll account {}", "Main");
  const auto* detail = wrapped.As<StatusDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status, 429);
  // With no detail anywhere in the chain the lookup gives nullptr, not an error.
  EXPECT_EQ(Error("plain").As<StatusDetail>(), nullptr);
  // A message that mentions the cause somewhere other than the end.
  Error icacls = Error::WithCause(fmt::format("icacls {}: {} ({})", "C:\\x", api.message(), "denied"), api);
  EXPECT_EQ(icacls.message(), "icacls C:\\x: server HTTP 429 (denied)");
  EXPECT_NE(icacls.As<StatusDetail>(), nullptr);
  // A node that wraps a cause and carries a detail of its own: both are found,
  // its own detail before the cause's.
  Error both = Error::WithCause("read: " + api.message(), api, std::make_shared<StatusDetail>(1));
  EXPECT_TRUE(Wrapf(both, "upload").Is(api));
  EXPECT_EQ(Wrapf(both, "upload").As<StatusDetail>()->status, 1);
  EXPECT_EQ(both.message(), "read: server HTTP 429");
}

TEST(ErrorTest, IsNotExistLooksAtTheSystemCode) {
  Error missing = Wrapf(Error::FromErrorCode(std::make_error_code(std::errc::no_such_file_or_directory)),
                        "read state {}", "s.json");
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_FALSE(IsNotExist(Error::FromErrorCode(std::make_error_code(std::errc::permission_denied))));
  // The same text without a system code must not count.
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));
}

[[nodiscard]] Result<int> Half(int x) {
  if (x % 2 != 0) return std::unexpected(Errorf("{} is odd", x));
  return x / 2;
}

[[nodiscard]] Result<int> Quarter(int x) {
  // For 6 this gives 3, and the next step fails with "3 is odd", which is returned unchanged; 8
  // goes to 4 and then 2. The macro names its temporary after the source line, so two uses need
  // separate lines.
  ASSIGN_OR_RETURN(int half, Half(x));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

[[nodiscard]] Status CheckEven(int x) {
  // Only success matters here: the int is dropped, and an error moves from the Result into the
  // Status.
  RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_THAT(Quarter(6), IsError("3 is odd"));
  EXPECT_OK(CheckEven(4));
  EXPECT_THAT(CheckEven(5), IsError("5 is odd"));
}

}  // namespace
}  // namespace base
