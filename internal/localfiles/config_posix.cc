#include "internal/localfiles/config.h"

namespace localfiles {

// The XDG base directory rules: XDG_CONFIG_HOME when absolute, else
// $HOME/.config.
PlatformUserDirs PlatformUserDirsFrom(const EnvLookup& env) {
  PlatformUserDirs dirs;
  dirs.home = env("HOME").value_or("");
  dirs.config_dir = env("XDG_CONFIG_HOME").value_or("");
  if (dirs.config_dir.empty()) {
    if (!dirs.home.empty()) dirs.config_dir = dirs.home + "/.config";
  } else if (dirs.config_dir.front() != '/') {
    dirs.config_dir.clear();  // a relative XDG_CONFIG_HOME is invalid
  }
  return dirs;
}

}  // namespace localfiles
