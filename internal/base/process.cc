// The parts of the process facility that both platforms share.
#include "internal/base/process.h"

namespace base {

const Error& ErrProcessTimedOut() {
  static const Error kErr = Error::Sentinel("process did not end within its time limit");
  return kErr;
}

}  // namespace base
