// Counts the allocations made through the replaceable global operator new.
// A bench program includes it from one file only, and reads the count
// around what it measures:
//
//   const auto a0 = bench_allocs::count();
//   ... the measured work ...
//   state.counters["allocs_per_item"] = double(bench_allocs::count() - a0) / double(items);
//
// By default every thread counts, the in-process simulators' too: their
// share per item stays the same while the client's code changes, so a
// change in the figure is the client's. A bench that wants one side alone
// calls only_marked_threads() before it measures and mark_thread() on
// each thread whose allocations count.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_allocs {

inline std::atomic<std::uint64_t> g_count{0};
inline std::atomic<bool> g_marked_only{false};
inline thread_local bool t_marked = false;

inline std::uint64_t count() { return g_count.load(std::memory_order_relaxed); }
inline void only_marked_threads() { g_marked_only.store(true, std::memory_order_relaxed); }
inline void mark_thread() { t_marked = true; }

}  // namespace bench_allocs

// g++ cannot tell that these free() calls pair with the malloc() below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (bench_allocs::t_marked || !bench_allocs::g_marked_only.load(std::memory_order_relaxed))
    bench_allocs::g_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
