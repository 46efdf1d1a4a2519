// The poll's memo of idle files: a file that the poll found with nothing
// due, as it looked before it was read. While the file and its account's
// state entry stay exactly so, the same decision follows without reading the
// file again, for at most kIdleRereadAfter, and never across a step of the
// wall clock against the monotonic clock. In memory only; one thread (the
// poll loop) uses it, nothing here locks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/fingerprint.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/state.h"

namespace runner {

class IdleFiles {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A file remembered as idle is read again after this long all the same, so
  // that a change the fingerprint cannot show is missed for no longer.
  static constexpr base::Duration kIdleRereadAfter = std::chrono::minutes(10);
  // How far the wall clock may move unlike the monotonic clock between two
  // polls before the remembered fingerprints are no longer trusted;
  // adjustments by slewing stay far below it.
  static constexpr base::Duration kClockStepTolerance = std::chrono::seconds(1);
  // A file modified this recently before its fingerprint was taken may be
  // written again within the same tick of the file system's clock (two
  // seconds on FAT) without a visible change, so it is not remembered.
  static constexpr base::Duration kSettleTime = std::chrono::seconds(3);

  // Whether a file with this fingerprint, taken just now, was last modified
  // long enough ago (kSettleTime, by the system clock) that a further write
  // would change its modification time: only such a file may be remembered.
  static bool Settled(const base::FileFingerprint& fingerprint);

  // The reason of the decision to repeat for the file at path, of the
  // account as discovered, found now (monotonic) with this fingerprint and
  // whose account's entry is `entry` (null: none): the remembered one if
  // file, account and entry are as remembered and it was read less than
  // kIdleRereadAfter ago. nullopt: the full poll must run.
  std::optional<std::string> Repeat(const std::string& path, std::string_view account,
                                    const base::FileFingerprint& fingerprint, const localfiles::AccountState* entry,
                                    TimePoint now) const;

  // Remembers the file at path as idle: its fingerprint taken before the
  // read at readAt (monotonic), the account as discovered, its entry after
  // the decision, and the decision's reason.
  void Remember(const std::string& path, std::string_view account, const base::FileFingerprint& fingerprint,
                TimePoint readAt, const localfiles::AccountState& entry, std::string_view reason);

  // Forgets the file at path.
  void Forget(const std::string& path) { files_.erase(path); }

  // Takes the clocks' reading of this poll. When the wall clock has moved
  // unlike the monotonic clock since the last reading, by kClockStepTolerance
  // or more, forgets every file (modification times written after a step
  // back may repeat remembered ones) and returns the step; nothing is
  // returned when no file was remembered.
  std::optional<base::Duration> ForgetAfterClockStep(base::Time wall, TimePoint monotonic);

 private:
  struct IdleFile {
    base::FileFingerprint fingerprint;  // taken before the read
    TimePoint readAt;                   // monotonic time of the fingerprint
    std::string account;                // as discovered
    localfiles::AccountState entry;     // after the decision
    std::string reason;                 // the decision's reason
  };
  struct ClockReading {
    base::Time wall;
    TimePoint monotonic;
  };
  std::map<std::string, IdleFile> files_;  // by path
  std::optional<ClockReading> lastClocks_;
};

}  // namespace runner
