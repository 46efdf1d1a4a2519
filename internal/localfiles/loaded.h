// What the loaders of the local files (config.toml, device.key, state.json)
// return.
#pragma once

#include "internal/base/error.h"

namespace localfiles {

// The record read from a file, or the error, and whether the file was there.
// A missing file is no error: the record is then the loader's default and
// found is false. A file that exists but does not hold a valid record is
// found, with an error; one that cannot be read at all is not found.
template <class T>
struct Loaded {
  base::Result<T> record;
  bool found = false;
};

}  // namespace localfiles
