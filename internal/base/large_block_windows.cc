#include <new>

#include "internal/base/large_block.h"

namespace base {

// Windows maps large pages only with a privilege that ordinary users lack;
// blocks come from the heap.
LargeBlock allocateLargeBlock(size_t size) { return LargeBlock{::operator new(size), size, false}; }

void freeLargeBlock(const LargeBlock& block) noexcept {
  if (block.data != nullptr) ::operator delete(block.data);
}

}  // namespace base
