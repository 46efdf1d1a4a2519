#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "internal/base/large_block.h"

namespace base {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBlock allocateLargeBlock(size_t size) {
  if (size >= kHugePage) {
    // Map on a huge-page boundary; only whole huge pages are advised, so a
    // partly used last one does not cost 2 MiB.
    constexpr size_t kPage = 4096;
    size = (size + kPage - 1) & ~(kPage - 1);
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE  // transparent huge pages are a Linux feature
    madvise(data, size & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
    return LargeBlock{data, size, true};
  }
  return LargeBlock{::operator new(size), size, false};
}

void freeLargeBlock(const LargeBlock& block) noexcept {
  if (block.data == nullptr) return;
  if (block.mapped) {
    munmap(block.data, block.size);
    return;
  }
  ::operator delete(block.data);
}

}  // namespace base
