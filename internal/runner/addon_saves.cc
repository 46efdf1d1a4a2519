#include <algorithm>
#include <limits>
#include <mutex>

#include "internal/runner/runner.h"

namespace runner {

bool Runner::savedByGame(const std::string& path, const base::FileFingerprint& before,
                         const base::FileFingerprint& now) const {
  if (now == before) return false;
  std::lock_guard lock(ownWritesMu_);
  auto own = ownWrites_.find(path);
  if (own == ownWrites_.end() || own->second.after != now) return true;
  // Our own rewrites stand: the game saved before them unless they go back
  // to the file seen last.
  const std::vector<base::FileFingerprint>& replaced = own->second.replaced;
  return std::find(replaced.begin(), replaced.end(), before) == replaced.end();
}

void Runner::noteAddonSaves(const std::string& key, const watcherclient::AccountSV& sv,
                            const std::optional<base::FileFingerprint>& fingerprint, PollSummary& summary) {
  if (!fingerprint) return;
  auto found = addonSaves_.find(key);
  if (found != addonSaves_.end() && found->second.told) return;
  auto others = watcherclient::OtherSavedVariablesFingerprints(sv.Path);
  if (!others) return;  // looked at again at the next poll
  if (found == addonSaves_.end()) {
    addonSaves_.emplace(key, AddonSaveMemo{.addonFile = *fingerprint, .others = std::move(*others)});
    return;
  }
  AddonSaveMemo& memo = found->second;

  // The other addons' files saved since the last poll, and when.
  size_t changed = 0;
  int64_t oldest = std::numeric_limits<int64_t>::max();
  int64_t newest = std::numeric_limits<int64_t>::min();
  for (const auto& [name, fp] : *others) {
    if (auto was = memo.others.find(name); was != memo.others.end() && was->second == fp) continue;
    ++changed;
    oldest = std::min(oldest, fp.mtimeNs);
    newest = std::max(newest, fp.mtimeNs);
  }
  const bool addonSaved = savedByGame(sv.Path, memo.addonFile, *fingerprint);
  memo.addonFile = *fingerprint;
  memo.others = std::move(*others);
  if (addonSaved) {
    memo.logouts = 0;
    newest = std::max(newest, fingerprint->mtimeNs);
    memo.lastLogoutNs = std::max(memo.lastLogoutNs.value_or(newest), newest);
    return;
  }
  // The game saves every loaded addon's file at a logout: one file alone
  // among several is some other program's write.
  if (changed < 2 && (changed == 0 || changed < memo.others.size())) return;
  const bool sameLogout = memo.lastLogoutNs && oldest - *memo.lastLogoutNs <= kLogoutSpread.count();
  memo.lastLogoutNs = std::max(memo.lastLogoutNs.value_or(newest), newest);
  if (sameLogout || ++memo.logouts < kSilentAddonLogouts) return;

  memo.told = true;
  logger().Warn("AmberVale.lua not saved at the game's last logouts (is the addon enabled?)",
                {{"account", sv.Name()}, {"path", sv.Path}, {"logouts", memo.logouts}});
  summary.SilentAddons.push_back(SilentAddon{.Account = sv.Name(), .Path = sv.Path, .Logouts = memo.logouts});
}

}  // namespace runner
