#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "Utils/heap_tuning.h"

namespace {

std::atomic<long long> g_allocations{0};
thread_local long long t_allocations = 0;

// The benchmarks run with the heap set up as the application sets it.
[[maybe_unused]] const bool g_heap_tuned = [] {
  kestrelvane::keep_freed_heap();
  return true;
}();

}  // namespace

namespace kestrelvane::bench {

long long allocations() { return g_allocations.load(); }
long long thread_allocations() { return t_allocations; }

}  // namespace kestrelvane::bench

// The sized deletes free what this operator new took with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
