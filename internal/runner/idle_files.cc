/*
 * Keeps, by path, the reason of the last idle decision together with the fingerprint, account and
 * state entry it rested on, and hands that reason back while all of them compare equal. Remember
 * writes a record, Repeat only reads it, and ForgetAfterClockStep empties the map when the two
 * clocks drift apart between calls. Remember does not consult Settled, so the caller has to ask it
 * first.
 */
#include "internal/runner/idle_files.h"

#include <utility>

namespace runner {

bool IdleFiles::Settled(const base::FileFingerprint& fingerprint) {
  // A modification time ahead of the system clock gives a negative span, which counts as not
  // settled.
  const auto sinceWrite =
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(fingerprint.mtimeNs);
  return sinceWrite >= kSettleTime;
}

std::optional<std::string> IdleFiles::Repeat(const std::string& path, std::string_view account,
                                             const base::FileFingerprint& fingerprint,
                                             const localfiles::AccountState* entry, TimePoint now) const {
  auto idle = files_.find(path);
  if (idle == files_.end()) return std::nullopt;
  const IdleFile& was = idle->second;
  if (was.fingerprint != fingerprint || was.account != account) return std::nullopt;
  if (now - was.readAt >= kIdleRereadAfter) return std::nullopt;
  // The entry decides as much as the file; the whole entry is compared, so
  // that any change to it, by the runner or by whoever holds the state,
  // counts.
  if (entry == nullptr || *entry != was.entry) return std::nullopt;
  return was.reason;
}

void IdleFiles::Remember(const std::string& path, std::string_view account, const base::FileFingerprint& fingerprint,
                         TimePoint readAt, const localfiles::AccountState& entry, std::string_view reason) {
  files_[path] = IdleFile{fingerprint, readAt, std::string(account), entry, std::string(reason)};
}

std::optional<base::Duration> IdleFiles::ForgetAfterClockStep(base::Time wall, TimePoint monotonic) {
  const ClockReading reading{wall, monotonic};
  // Stored before either early return, so that the next step is measured from this call even when
  // no file was remembered.
  const std::optional<ClockReading> last = std::exchange(lastClocks_, reading);
  if (!last || files_.empty()) return std::nullopt;
  // Wall 61 s on and monotonic 60 s on give a step of +1 s, which clears the map.
  const base::Duration step =
      reading.wall.Sub(last->wall) - std::chrono::duration_cast<base::Duration>(reading.monotonic - last->monotonic);
  if (step < kClockStepTolerance && step > -kClockStepTolerance) return std::nullopt;
  files_.clear();
  return step;
}

}  // namespace runner
