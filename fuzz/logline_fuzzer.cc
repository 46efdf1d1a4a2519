// Fuzz target: finding the time of the last record in log text never
// crashes, and the answer depends only on the last line that has a time: a
// line without one added at the end changes nothing, a line with one added
// at the end gives its time.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/lifecycle/logrotate.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "logline_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::optional<base::Time> time = lifecycle::lastLogTimestampIn(input);

  const std::optional<base::Time> time2 =
      lifecycle::lastLogTimestampIn(input + "\n{\"level\":\"INFO\",\"msg\":\"x\"}\n \n");
  if (time2.has_value() != time.has_value() || (time && *time2 != *time)) {
    Fail("a line without a time changed the answer");
  }

  const std::optional<base::Time> time3 =
      lifecycle::lastLogTimestampIn(input + "\n{\"time\":\"2026-12-14T15:04:05.5+01:00\"}");
  const auto want = base::Time::ParseRFC3339("2026-12-14T14:04:05.5Z");
  if (!time3 || !want || *time3 != *want) Fail("the last line's time was not found");
  return 0;
}
