/*
 * Writes and repairs files meant for the current user alone. A write hands base::AtomicReplaceFile
 * the restricting functions as hooks, so directory, temporary file and target are each narrowed at
 * their own step. Both functions end in restrictPathACL, which is defined per platform; the
 * Windows one comes back here through runIcacls, which starts the tool through the runner it is
 * given. No state is kept between calls.
 */
#include "internal/localfiles/acl.h"

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"

namespace localfiles {

base::Status atomicWritePrivateFile(const std::string& path, std::string_view data) {
  return base::AtomicReplaceFile(path, data,
                                 {.tempPrefix = ".ambervale-",
                                  .fileMode = 0600,
                                  .createDir = restrictDirPermissions,
                                  // The mode exactly, whatever the process's umask took away.
                                  .prepareTemp = [](const std::string& tmp) -> base::Status {
                                    if (auto st = base::Chmod(tmp, 0600); !st)
                                      return std::unexpected(base::Wrapf(st.error(), "chmod temp file"));
                                    return base::Ok();
                                  },
                                  .afterRename = restrictFileACL});
}

base::Status restrictDirPermissions(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return std::unexpected(base::Wrapf(st.error(), "create dir {}", dir));
  }
  // The mode given to MkdirAll serves directories it creates; one that existed is narrowed here.
  // Only dir itself is restricted, not its parents.
  return restrictPathACL(dir, true);
}

base::Status restrictFileACL(const std::string& path) {
  if (auto st = base::Chmod(path, 0600); !st) return std::unexpected(base::Wrapf(st.error(), "chmod {}", path));
  return restrictPathACL(path, false);
}

base::Result<bool> repairPrivateFile(const std::string& path) {
  ASSIGN_OR_RETURN(const bool open, othersMayAccess(path));
  // Returning here keeps a stricter mode: a private 0400 file stays 0400 instead of being widened
  // to 0600.
  if (!open) return false;
  RETURN_IF_ERROR(restrictFileACL(path));
  // The tool may succeed and change nothing (a stub, a file system without
  // such rights): only a file found private afterwards counts as repaired.
  ASSIGN_OR_RETURN(const bool stillOpen, othersMayAccess(path));
  if (stillOpen) return std::unexpected(base::Errorf("{} is still open to others after restricting it", path));
  return true;
}

std::vector<std::string> icaclsArgs(const std::string& path, const std::string& identity, bool isDir) {
  std::string who = identity;
  // icacls reads a SID only behind an asterisk, otherwise as an account name: S-1-5-21-7 becomes
  // *S-1-5-21-7, alice stays alice.
  if (who.size() >= 2 && who.starts_with("S-")) who = "*" + who;
  // /grant:r replaces this identity's earlier explicit grants instead of adding to them; (OI)(CI)
  // passes the entry on to files and folders inside a directory.
  return {path, "/inheritance:r", "/grant:r", who + ":" + (isDir ? "(OI)(CI)(F)" : "(F)")};
}

base::Result<base::ProcessResult> runProcessMerged(const std::string& program, const std::vector<std::string>& args) {
  return base::RunProcess(program, args, {.mergeStderr = true, .timeLimit = kSystemToolTimeLimit});
}

base::Status runIcacls(const ProcessRunner& run, const std::string& path, const std::string& identity, bool isDir) {
  auto result = run("icacls", icaclsArgs(path, identity, isDir));
  if (!result) {
    // Without a result there is no output to quote, so the parentheses stay empty.
    return std::unexpected(
        base::Error::WithCause(fmt::format("icacls {}: {} ()", path, result.error().message()), result.error()));
  }
  if (result->exitCode != 0) {
    return std::unexpected(
        base::Errorf("icacls {}: exit status {} ({})", path, result->exitCode, base::TrimSpace(result->out)));
  }
  return base::Ok();
}

}  // namespace localfiles
