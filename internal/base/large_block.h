// Memory blocks for large buffers (a whole file's bytes, the chunks of a
// parsed file's tables). Where the system offers transparent huge pages,
// blocks of 2 MiB and more are mapped on huge-page boundaries and advised for
// them, so that one fault maps 2 MiB; size is then rounded up. One
// implementation per platform (large_block_posix.cc, large_block_windows.cc).
// Thread-safe.
#pragma once

#include <cstddef>

namespace base {

// A block of at least `size` bytes. Throws std::bad_alloc when no memory is
// left.
struct LargeBlock {
  void* data = nullptr;
  size_t size = 0;
  bool mapped = false;
};
LargeBlock allocateLargeBlock(size_t size);
void freeLargeBlock(const LargeBlock& block) noexcept;

}  // namespace base
