/*
 * Supplies the arena's memory in large blocks and returns it all at once. Create sets only the
 * reference count and the first chunk size; Grow puts a new chunk at the head of a linked list and
 * points cur_ and end_ at its free space; Destroy frees the list and then the arena. Each block
 * records its size and whether it was mapped, so freeLargeBlock can pick the matching release.
 */
#include "internal/watcherclient/luaarena.h"

#include <algorithm>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace watcherclient {

namespace {

constexpr size_t kMinChunk = size_t{64} << 10;
constexpr size_t kMaxFirstChunk = size_t{64} << 20;
constexpr size_t kMaxChunkGrowth = size_t{256} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBlock allocateLargeBlock(size_t size) {
#ifdef __linux__
  if (size >= kHugePage) {
    // Map on a huge-page boundary; only whole huge pages are advised, so a
    // partly used last one does not cost 2 MiB.
    constexpr size_t kPage = 4096;
    size = (size + kPage - 1) & ~(kPage - 1);
    // One extra huge page guarantees an aligned start within the mapping. If raw lies 1 MiB past a
    // boundary, 1 MiB is unmapped in front and 1 MiB behind.
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* data = reinterpret_cast<void*>(aligned);
    madvise(data, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    // Keeps the rounded size, which munmap needs later and Grow uses to set end_.
    return LargeBlock{data, size, true};
  }
#endif
  return LargeBlock{::operator new(size), size, false};
}

void freeLargeBlock(const LargeBlock& block) noexcept {
  if (block.data == nullptr) return;
#ifdef __linux__
  if (block.mapped) {
    munmap(block.data, block.size);
    return;
  }
#endif
  ::operator delete(block.data);
}

// Chunks start with their Chunk record; allocations follow, 16-aligned.
struct LuaArena::Chunk {
  Chunk* next;
  LargeBlock block;
};
// A multiple of 16, so the first allocation after the record is aligned; Grow asserts that the
// record fits.
static constexpr size_t kChunkHeader = 48;

LuaArena* LuaArena::Create(size_t input_size, uint64_t refs) {
  auto* arena = new LuaArena();
  arena->refs_.store(refs, std::memory_order_relaxed);
  // An input of 10 KiB gets the 64 KiB minimum, one of 100 MiB the 64 MiB maximum.
  arena->next_chunk_size_ = std::clamp(input_size * 2, kMinChunk, kMaxFirstChunk);
  return arena;
}

void LuaArena::Grow(size_t min_bytes) {
  static_assert(sizeof(Chunk) <= kChunkHeader);
  // A request larger than the planned chunk gets one big enough for it plus the header. The cap
  // below limits only the next planned size.
  const size_t size = std::max(next_chunk_size_, min_bytes + kChunkHeader);
  next_chunk_size_ = std::min(size * 2, kMaxChunkGrowth);
  LargeBlock block = allocateLargeBlock(size);
  chunks_ = new (block.data) Chunk{chunks_, block};
  cur_ = static_cast<char*>(block.data) + kChunkHeader;
  end_ = static_cast<char*>(block.data) + block.size;
}

void LuaArena::Destroy() noexcept {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    // The record lies inside the block being freed, so next is read beforehand and the block
    // description is passed as a copy.
    freeLargeBlock(LargeBlock(c->block));
    c = next;
  }
  delete this;
}

}  // namespace watcherclient
