// Counts the process's C++ heap for the benchmarks that report allocations
// or peak memory: heap_counter.cpp replaces operator new and delete, so it
// is linked only into the programs that include this header. SQLite's own
// memory, its page cache included, is not counted: it does not use operator
// new.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovarin::bench {

struct HeapCounter {
  std::atomic<int64_t> allocations{0};  // operator new calls
  std::atomic<int64_t> in_use{0};       // bytes, by malloc_usable_size
  std::atomic<int64_t> peak{0};         // high-water mark of in_use
};

HeapCounter& Heap();

}  // namespace tovarin::bench
