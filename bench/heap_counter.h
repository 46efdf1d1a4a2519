// Heap use of a benchmark program, counted by replacing the global operator
// new and delete (heap_counter.cc). Only memory that passes through them is
// counted: large blocks that the Lua parser maps directly are not. A program
// that links this has the replacement for all its allocations. Thread-safe.
#pragma once

#include <cstdint>

namespace bench {

// Bytes allocated and not yet released.
int64_t HeapInUse();
// Starts a new peak at the current use and returns that use.
int64_t ResetHeapPeak();
// The most bytes in use at once since the last ResetHeapPeak.
int64_t HeapPeak();

}  // namespace bench
