// Durations and their text form ("1m30s", "250ms", "1.5h").
//
// FormatDuration and ParseDuration are pure functions, safe to call from any
// thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// A signed span of time with nanosecond resolution (about ±292 years).
using Duration = std::chrono::nanoseconds;

// The canonical text of d: "0s" for zero; below one second in the largest of
// "ms", "µs" (U+00B5) and "ns" that keeps the number at 1 or more ("500ms",
// "1.5µs", "10ns"); from one second on as hours, minutes and seconds with
// leading zero parts left out and a fraction of up to nine digits on the
// seconds ("1s", "1m30s", "1h0m0s", "2.5s"); negative values start with "-".
std::string FormatDuration(Duration d);

// Parses duration text: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a required unit ("ns", "us", "µs" or
// "μs", "ms", "s", "m", "h"), without spaces ("1h30m", "-1.5s", ".5m"). The
// text "0" alone needs no unit. Values beyond the range of Duration fail.
// Errors read `time: invalid duration "abc"`, `time: missing unit in
// duration "1"` or `time: unknown unit "x" in duration "1x"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

}  // namespace base
