// LuaArena: the memory of the tables of one parsed file. The reader puts the
// table objects and their maps into large chunks instead of one heap block
// each, which makes parsing and freeing a large file several times cheaper.
//
// Every table placed in an arena holds a reference to it; the arena's chunks
// are returned when the reader and the last such table have let go. Memory of
// a table that dies earlier is reclaimed only with the whole arena.
// Allocate is for the single reader that fills the arena; Retain and Release
// are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/base/large_block.h"

namespace lua {

// The arena's chunks are large blocks (internal/base/large_block.h).
using base::allocateLargeBlock;
using base::freeLargeBlock;
using base::LargeBlock;

class LuaArena {
 public:
  // An arena whose first chunk suits an input of the given size, holding
  // `refs` references for the caller. Its chunks are large blocks, in huge
  // pages where offered; with smallPages, heap blocks in the system's pages,
  // which take only the memory used for a tree too small to fill a huge page
  // (the tables a shallow read builds).
  static LuaArena* Create(size_t inputSize, uint64_t refs = 1, bool smallPages = false);

  LuaArena(const LuaArena&) = delete;
  LuaArena& operator=(const LuaArena&) = delete;

  // Uninitialised memory for `bytes` bytes, aligned to 16. Never fails
  // (throws std::bad_alloc like operator new).
  void* Allocate(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (static_cast<size_t>(end_ - cur_) < bytes) Grow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }

  void Retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  // Adds delta (modulo 2^64) to the reference count; destroys the arena
  // when that leaves no reference.
  void AddRefs(uint64_t delta) noexcept {
    if (refs_.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) Destroy();
  }

 private:
  struct Chunk;
  LuaArena() = default;
  ~LuaArena() = default;
  void Grow(size_t minBytes);
  void Destroy() noexcept;

  std::atomic<uint64_t> refs_{1};
  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t nextChunkSize_ = 0;
  bool smallPages_ = false;
};

}  // namespace lua
