#include "heap_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

// The replacement pair below is matched (malloc with free); GCC cannot see
// that through the inlined replacement and warns at every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovarin::bench {

HeapCounter& Heap() {
  // Constant-initialised, so it is ready for allocations made before main.
  static constinit HeapCounter counter;
  return counter;
}

namespace {
void Note(int64_t delta) {
  HeapCounter& h = Heap();
  const int64_t now = h.in_use.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = h.peak.load(std::memory_order_relaxed);
  while (now > peak && !h.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

}  // namespace tovarin::bench

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  tovarin::bench::Heap().allocations.fetch_add(1, std::memory_order_relaxed);
  tovarin::bench::Note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p) tovarin::bench::Note(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
