// Starting a task that nobody awaits, and carrying any task's result through
// a completion that needs a default-constructible value.
//
//   platform::spawn_detached(ex, release(std::move(stream)), kTarget, "release failed");
//   auto r = *co_await co_spawn(strand, platform::as_optional(publish(...)), use_awaitable);
//
// A detached task's escaping exception is logged (see log_escaped), never
// dropped and never thrown into the context that runs it.
//
// Threads: both may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/task_tracker.hpp"

namespace platform {

// Starts `task` on `ex` (anything co_spawn accepts). An exception that
// escapes it is logged at ERROR under `target` as "<headline>: <what()>".
// The two texts must outlive the task: string literals and constants.
template <class Executor>
void spawn_detached(Executor&& ex, boost::asio::awaitable<void> task, std::string_view target,
                    std::string_view headline) {
  boost::asio::co_spawn(
      std::forward<Executor>(ex), std::move(task),
      [target, headline](const std::exception_ptr& e) { log_escaped(e, target, headline); });
}

// The result of `op` in an optional: co_spawn's use_awaitable and
// use_future, and Runtime::block_on of some callers, need a value they can
// default-construct, which Result is not. The optional is always engaged.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace platform
