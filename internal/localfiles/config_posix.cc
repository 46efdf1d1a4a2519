#include "internal/localfiles/config.h"

namespace localfiles {

// The XDG base directory rules: XDG_CONFIG_HOME when absolute, else
// $HOME/.config.
PlatformUserDirs PlatformUserDirsFrom(const EnvLookup& env) {
  PlatformUserDirs dirs;
  dirs.home = env("HOME").value_or("");
  dirs.configDir = env("XDG_CONFIG_HOME").value_or("");
  if (dirs.configDir.empty()) {
    if (!dirs.home.empty()) dirs.configDir = dirs.home + "/.config";
  } else if (dirs.configDir.front() != '/') {
    dirs.configDir.clear();  // a relative XDG_CONFIG_HOME is invalid
  }
  return dirs;
}

}  // namespace localfiles
