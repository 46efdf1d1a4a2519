// Records shared between the watcher client and the service's wire format.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace watcher {

// The addon's marker of its last scan: when it scanned and a hash over the
// data it recorded.
struct ScanMarker {
  int64_t Timestamp = 0;
  std::string ContentHash;
};

}  // namespace watcher
