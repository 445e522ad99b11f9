// Runs a coroutine on a runtime and waits for its result; a hang aborts the
// test program with a message instead of stalling the whole run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "testing/run_to_end.hpp"

namespace platform_test {

template <class T>
T run(platform::Runtime& rt, boost::asio::awaitable<T> a) {
  return testbed::run_to_end(rt.executor(), std::move(a));
}

}  // namespace platform_test
