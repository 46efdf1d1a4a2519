/*
 * Keeps one sentinel for the whole process, which callers match with Is.
 */
#include "cmd/ambervale-watcher/instance.h"

namespace app {

const base::Error& ErrInstanceRunning() {
  static const base::Error err = base::Error::Sentinel("another ambervale-watcher instance is already running");
  return err;
}

}  // namespace app
