// Running one coroutine of the energy-server client to its end from a
// benchmark's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "platform/runtime.hpp"

namespace rpc_bench {

// co_spawn into a future needs a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs `a` on the runtime and waits for its result.
template <class T>
T run(platform::Runtime& rt, boost::asio::awaitable<T> a) {
  return std::move(
      *boost::asio::co_spawn(rt.executor(), optional_of(std::move(a)), boost::asio::use_future)
           .get());
}

}  // namespace rpc_bench
