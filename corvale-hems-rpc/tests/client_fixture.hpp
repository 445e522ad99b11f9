// Shared pieces of the client tests: a runtime, captured logs, the simulated
// energy server and short waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "corvale_hems_rpc/client.hpp"
#include "platform/async.hpp"
#include "platform/log_capture.hpp"
#include "testing/energy_sim.hpp"
#include "testing/run_to_end.hpp"
#include "testing/runtime_fixture.hpp"

namespace rpc_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
// The names the client tests share.
using namespace corvale_hems_rpc;
using nlohmann::json;
using platform::log::Level;
using Sim = testbed::EnergySim;

template <class T>
std::future<std::optional<T>> spawn_future(platform::Runtime& rt, asio::awaitable<T> a) {
  return testbed::spawn_future(rt.executor(), std::move(a));
}

// Runs `a` on the runtime and waits; a hang aborts instead of stalling CI.
template <class T>
T run(platform::Runtime& rt, asio::awaitable<T> a, std::chrono::seconds limit = 120s) {
  return testbed::run_to_end(rt.executor(), std::move(a), limit);
}

inline corvale_hems_rpc::ClientTimings fast_timings() {
  corvale_hems_rpc::ClientTimings t;
  t.request_timeout = 5s;
  t.handshake_wait_unit = 1ms;
  t.reconnect_start = platform::Duration{0, 1'000'000};
  return t;
}

struct ClientFixture : testbed::RuntimeFixture {
  bool logged(platform::log::Level level, const std::string& message) const {
    return logs->contains(level, message);
  }
  // Waits until a record whose message starts with `prefix` is there.
  bool wait_logged(const std::string& prefix, std::chrono::milliseconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count_logged(prefix) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::size_t count_logged(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : logs->messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  corvale_hems_rpc::TalvikClient connect(const std::string& addr,
                                         corvale_hems_rpc::ClientTimings t = fast_timings()) {
    auto r = run(rt, corvale_hems_rpc::connect_talvik(addr, token, t));
    if (!r) {
      ADD_FAILURE() << r.error().debug();
      std::abort();
    }
    return std::move(r).value();
  }
};

}  // namespace rpc_test
