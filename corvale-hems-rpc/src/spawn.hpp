// Detached tasks of the client: nobody awaits them, and an exception that
// escapes one is logged instead of ending the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "platform/spawn.hpp"

namespace corvale_hems_rpc::detail {

inline constexpr const char* kClientTarget = "corvale_hems_rpc::client";

template <class Executor>
void spawn_detached(Executor ex, boost::asio::awaitable<void> task) {
  platform::spawn_detached(std::move(ex), std::move(task), kClientTarget,
                           "Task ended by an exception");
}

}  // namespace corvale_hems_rpc::detail
