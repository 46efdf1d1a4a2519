/*
 * Carves the tables of a parse out of a linked list of growing chunks. Create sets only counts and
 * sizes; the first chunk comes when Allocate finds no room between cur_ and end_ and calls Grow.
 * When the reference count reaches zero, Destroy returns the whole list and the arena itself.
 */
#include "internal/lua/luaarena.h"

#include <algorithm>
#include <new>

namespace lua {

namespace {

constexpr size_t kMinChunk = size_t{64} << 10;
constexpr size_t kMaxFirstChunk = size_t{64} << 20;
constexpr size_t kMaxChunkGrowth = size_t{256} << 20;

}  // namespace

// Chunks start with their Chunk record; allocations follow, 16-aligned.
struct LuaArena::Chunk {
  Chunk* next;
  LargeBlock block;
};
static constexpr size_t kChunkHeader = 48;

LuaArena* LuaArena::Create(size_t inputSize, uint64_t refs, bool smallPages) {
  auto* arena = new LuaArena();
  arena->refs_.store(refs, std::memory_order_relaxed);
  arena->smallPages_ = smallPages;
  arena->nextChunkSize_ = std::clamp(inputSize * 2, kMinChunk, kMaxFirstChunk);
  return arena;
}

void LuaArena::Grow(size_t minBytes) {
  static_assert(sizeof(Chunk) <= kChunkHeader);
  // An oversized request gets a chunk that fits it; the unused tail of the previous chunk is
  // abandoned.
  const size_t size = std::max(nextChunkSize_, minBytes + kChunkHeader);
  nextChunkSize_ = std::min(size * 2, kMaxChunkGrowth);
  LargeBlock block = smallPages_ ? LargeBlock{::operator new(size), size, false} : allocateLargeBlock(size);
  chunks_ = new (block.data) Chunk{chunks_, block};
  cur_ = static_cast<char*>(block.data) + kChunkHeader;
  end_ = static_cast<char*>(block.data) + block.size;
}

void LuaArena::Destroy() noexcept {
  for (Chunk* c = chunks_; c != nullptr;) {
    // Read before the free, as the record lies inside its own block.
    Chunk* next = c->next;
    freeLargeBlock(LargeBlock(c->block));
    c = next;
  }
  delete this;
}

}  // namespace lua
