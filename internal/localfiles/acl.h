// Private files: atomic replacement of a local file (config, key, state) and
// restriction of the file and its directory to the current user.
//
// POSIX: directories get mode 0700 and files 0600. Windows: the access-control
// list is replaced with one explicit full-control entry for the current user
// (by its SID), without inherited entries, using the system tool icacls.
// Thread-safe; two writers of one target each use their own temporary file and
// the last rename wins.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace localfiles {

// Writes `data` to `path` atomically (base::AtomicReplaceFile) through a
// temporary file in the same directory (".ambervale-*.tmp", mode 0600), after
// creating and restricting the directory (restrictDirPermissions), then
// restricts the target. The target is either completely old or completely
// new; a failure before the rename leaves no temporary file behind.
[[nodiscard]] base::Status atomicWritePrivateFile(const std::string& path, std::string_view data);

// Creates a directory and its missing parents (mode 0700) and restricts it.
[[nodiscard]] base::Status restrictDirPermissions(const std::string& dir);

// Sets an existing file's mode to 0600 and restricts it.
[[nodiscard]] base::Status restrictFileACL(const std::string& path);

// Restricts a path to the current user (a directory's rights are inherited
// by what is created in it).
[[nodiscard]] base::Status restrictPathACL(const std::string& path, bool isDir);

// Whether an existing file is open to others than the current user: on
// POSIX any group or other mode bit; on Windows an allowing entry of its
// access list for another account than SYSTEM and the Administrators group
// (who may read every file), or no access list at all (everyone).
[[nodiscard]] base::Result<bool> othersMayAccess(const std::string& path);

// Restricts an existing file (restrictFileACL) when othersMayAccess says it
// is open to others: true when it was repaired, false when it was private
// already; an error when it is still open afterwards.
[[nodiscard]] base::Result<bool> repairPrivateFile(const std::string& path);

// The four icacls arguments that give `identity` (a SID such as S-1-5-21-…,
// which gets a "*" prefix, or an account name) full control of `path` and
// remove inherited entries.
std::vector<std::string> icaclsArgs(const std::string& path, const std::string& identity, bool isDir);

// Runs a system tool and captures its output (standard error merged into
// `out`); tests pass a stand-in for runProcessMerged.
using ProcessRunner =
    std::function<base::Result<base::ProcessResult>(const std::string& program, const std::vector<std::string>& args)>;

// How long a system tool may run before it is killed and its step fails.
inline constexpr auto kSystemToolTimeLimit = std::chrono::minutes(1);

// base::RunProcess with standard error merged into the output, no standard
// input and kSystemToolTimeLimit: the ProcessRunner the program uses.
[[nodiscard]] base::Result<base::ProcessResult> runProcessMerged(const std::string& program,
                                                                 const std::vector<std::string>& args);

// Runs icacls through `run` with icaclsArgs; a start failure or a non-zero
// exit becomes "icacls <path>: <cause> (<trimmed output>)".
[[nodiscard]] base::Status runIcacls(const ProcessRunner& run, const std::string& path, const std::string& identity,
                                     bool isDir);

}  // namespace localfiles
