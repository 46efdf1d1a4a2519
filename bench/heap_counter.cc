/*
 * Every block is counted by its usable size, read from the allocator on both allocation and
 * release, so the running total balances without a stored size.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};

void CountAllocation(void* p) {
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_heap_now.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored more: with now
  // 150, finding 200 stops it.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CountRelease(void* p) {
  if (p != nullptr) g_heap_now.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace bench {

int64_t HeapInUse() { return g_heap_now.load(); }

int64_t ResetHeapPeak() {
  const int64_t now = g_heap_now.load();
  g_heap_peak.store(now);
  return now;
}

int64_t HeapPeak() { return g_heap_peak.load(); }

}  // namespace bench

void* operator new(size_t size) {
  // malloc(0) may return null, which would be mistaken for exhaustion below.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  CountAllocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  // Must precede free, as the size is read from the live block.
  CountRelease(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  CountRelease(p);
  std::free(p);
}
