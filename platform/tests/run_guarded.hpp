// Runs a coroutine on a runtime and waits for its result; a hang aborts the
// test program with a message instead of stalling the whole run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/runtime.hpp"

namespace platform_test {

template <class T>
T run(platform::Runtime& rt, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "test coroutine timed out\n");
    std::abort();
  }
  return f.get();
}

}  // namespace platform_test
