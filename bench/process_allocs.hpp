// Counts the allocations of the whole process, through the replaceable
// global operator new. A bench program includes it from one file only, and
// reads the count around what it measures:
//
//   const auto a0 = bench_allocs::count();
//   ... the measured work ...
//   state.counters["allocs_per_item"] = double(bench_allocs::count() - a0) / double(items);
//
// Every thread counts, the in-process simulators' too: their share per item
// stays the same while the client's code changes, so a change in the figure
// is the client's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_allocs {

inline std::atomic<std::uint64_t> g_count{0};

inline std::uint64_t count() { return g_count.load(std::memory_order_relaxed); }

}  // namespace bench_allocs

void* operator new(std::size_t n) {
  bench_allocs::g_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
