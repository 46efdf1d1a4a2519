#include <string>

#include "internal/base/process.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

std::string Self() {
  const std::u8string path = testing_util::ThisProgram().u8string();
  return std::string(path.begin(), path.end());
}

TEST(RunProcessTest, BareNameIsFoundOnPath) {
  auto r = RunProcess("cmd", {"/c", "exit 3"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 3);
}

TEST(RunProcessTest, ExitCodesBeyondOneByte) {
  auto r = RunProcess(Self(), {"1000"}, {.env = {testing_util::ChildRole("exit")}});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 1000);
}

TEST(RunProcessTest, TextModeOutputKeepsItsLineEnds) {
  auto r = RunProcess(Self(), {}, {.env = {testing_util::ChildRole("lines")}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "a\r\nb\r\n");
  EXPECT_EQ(r->err, "c\r\n");
}

TEST(RunProcessTest, EnvironmentNamesCompareWithoutCase) {
  auto r =
      RunProcess(Self(), {"AMBERVALE_PROCESS_TEST"},
                 {.env = {testing_util::ChildRole("env"), "AMBERVALE_PROCESS_TEST=old", "ambervale_process_test=new"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "new");
}

}  // namespace
}  // namespace base
