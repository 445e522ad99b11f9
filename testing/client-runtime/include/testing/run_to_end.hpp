// Running one coroutine to its end from a test's or a benchmark's thread: on
// a platform::Runtime, an io_context or a strand, whatever co_spawn accepts.
//
//   auto r = testbed::run_to_end(rt.executor(), connect(addr));
//
// Any result goes through, default-constructible or not (Result is not one,
// and use_future needs one): it travels in an optional. The coroutine's
// exception is rethrown to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace testbed {

// What spawn_future's future carries: nothing for a void coroutine.
template <class T>
using SpawnedFuture = std::future<std::conditional_t<std::is_void_v<T>, void, std::optional<T>>>;

// Starts `op` on `ex`; take() gives its result once it has finished.
template <class Executor, class T>
SpawnedFuture<T> spawn_future(Executor&& ex, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    return boost::asio::co_spawn(std::forward<Executor>(ex), std::move(op),
                                 boost::asio::use_future);
  } else {
    return boost::asio::co_spawn(std::forward<Executor>(ex), platform::as_optional(std::move(op)),
                                 boost::asio::use_future);
  }
}

// The result of a finished spawn_future (or its exception).
template <class T>
T take(SpawnedFuture<T>& f) {
  if constexpr (std::is_void_v<T>) {
    f.get();
  } else {
    return std::move(*f.get());
  }
}

// Waits for `f` to finish. A hang past `limit` aborts the program with a
// message instead of stalling the whole run: throwing would leave the
// coroutine running on frames its caller is about to leave.
template <class F>
void wait_or_abort(F& f, std::chrono::seconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test coroutine timed out\n");
    std::abort();
  }
}

// Runs `op` on `ex` and waits for its result, with a hang guard of `limit`.
template <class Executor, class T>
T run_to_end(Executor&& ex, boost::asio::awaitable<T> op,
             std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto f = spawn_future(std::forward<Executor>(ex), std::move(op));
  wait_or_abort(f, limit);
  return take<T>(f);
}

// Runs `op` on the runtime and waits for its result, with the default guard.
template <class T>
T run(platform::Runtime& rt, boost::asio::awaitable<T> op) {
  return run_to_end(rt.executor(), std::move(op));
}

}  // namespace testbed
