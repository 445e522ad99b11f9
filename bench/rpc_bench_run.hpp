// Running one coroutine of the energy-server client to its end from a
// benchmark's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "platform/runtime.hpp"
#include "testing/run_to_end.hpp"

namespace rpc_bench {

// Runs `a` on the runtime and waits for its result.
template <class T>
T run(platform::Runtime& rt, boost::asio::awaitable<T> a) {
  return testbed::run_to_end(rt.executor(), std::move(a));
}

}  // namespace rpc_bench
