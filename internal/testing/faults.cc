#include "internal/testing/faults.h"

#include "internal/base/paths.h"

namespace testing_util {

const base::Error& ErrFaultUnavailable() {
  static const base::Error* const err = new base::Error(base::Error::Sentinel("file-system fault unavailable"));
  return *err;
}

std::string SmallDisk::Join(std::string_view name) const { return base::PathToUTF8(path_ / base::PathFromUTF8(name)); }

}  // namespace testing_util
