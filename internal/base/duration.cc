#include "internal/base/duration.h"

#include <cstdint>

#include "internal/base/quote.h"

namespace base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Appends v / 10^prec as a decimal with the fraction's trailing zeros (and a
// fraction of zero) left out.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

Error InvalidDuration(std::string_view orig) { return Errorf("time: invalid duration {}", Quote(orig)); }

// The nanoseconds in one unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so that the most negative value works too.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out += '-';
  if (u < kMicrosecond) {
    AppendScaled(out, u, 0);
    out += "ns";
  } else if (u < kMillisecond) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kSecond) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const uint64_t hours = u / kHour;
    const uint64_t minutes = u / kMinute % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendScaled(out, u % kMinute, 9);
    out += 's';
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(InvalidDuration(orig));

  uint64_t total = 0;  // magnitude in nanoseconds, at most kLimit
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return std::unexpected(InvalidDuration(orig));

    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return std::unexpected(InvalidDuration(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::unexpected(InvalidDuration(orig));
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits in 63 bits are ignored (they are far
    // below a nanosecond).
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      hasFrac = i > 0;
      s.remove_prefix(i);
    }
    if (!hasWhole && !hasFrac) return std::unexpected(InvalidDuration(orig));

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) {
      return std::unexpected(Errorf("time: missing unit in duration {}", Quote(orig)));
    }
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return std::unexpected(Errorf("time: unknown unit {} in duration {}", Quote(unitText), Quote(orig)));
    }

    if (whole > kLimit / unit) return std::unexpected(InvalidDuration(orig));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double is exact enough here: frac * unit / scale is at most one
      // hour in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(InvalidDuration(orig));
    }
    if (v > kLimit - total) return std::unexpected(InvalidDuration(orig));
    total += v;
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return std::unexpected(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
