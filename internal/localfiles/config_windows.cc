#include "internal/localfiles/config.h"

namespace localfiles {

// The roaming application data folder and the user's profile folder.
PlatformUserDirs PlatformUserDirsFrom(const EnvLookup& env) {
  return {.configDir = env("AppData").value_or(""), .home = env("USERPROFILE").value_or("")};
}

}  // namespace localfiles
