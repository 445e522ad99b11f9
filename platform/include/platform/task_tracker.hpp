// TaskTracker: counts the tasks spawned through it, can be closed, and can be
// awaited until it is closed and no counted task is left. Copies are handles
// to the same tracker.
//
// A task counts from spawn() until its coroutine has finished or been
// destroyed (e.g. with its context). An exception escaping a task is logged
// at ERROR (target "platform") and goes no further: no task failure ends the
// process.
//
// Threads: every member of a TaskTracker (and of its copies) may be called
// from any thread; its tasks run wherever they were spawned and lower the
// count from there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/select.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace platform {

// Logs, at ERROR under `target`, an exception that escaped a detached task:
// "<headline>: <what()>", or `unknown` (the headline alone when empty) for one
// that is no std::exception. A null pointer logs nothing; under
// OnAbort::Quiet neither does an aborted operation (a task stopped on purpose).
enum class OnAbort { Log, Quiet };
void log_escaped(const std::exception_ptr& e, std::string_view target, std::string_view headline,
                 std::string_view unknown = {}, OnAbort on_abort = OnAbort::Log);

namespace detail {

class TrackerState {
 public:
  void add();
  void done();
  void close();
  bool is_closed() const;
  std::size_t len() const;
  bool finished() const;  // closed and empty

  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(std::shared_ptr<TrackerState> s) : s_(std::move(s)) {}
    std::optional<value_type> try_take() {
      if (s_->finished()) return value_type{};
      return std::nullopt;
    }
    bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&);
    void unwatch(const WaiterPtr& w);

   private:
    std::shared_ptr<TrackerState> s_;
  };

 private:
  // The waiters to wake once the tracker has just become closed and empty.
  std::vector<WaiterPtr> take_waiters_if_finished() BRISK_REQUIRES(mu_);
  mutable Mutex mu_;
  std::size_t count_ BRISK_GUARDED_BY(mu_) = 0;
  bool closed_ BRISK_GUARDED_BY(mu_) = false;
  WaiterList waiters_ BRISK_GUARDED_BY(mu_);
};

// Lowers the count once, when the task's completion runs or is destroyed.
class TaskCount {
 public:
  explicit TaskCount(std::shared_ptr<TrackerState> s) : s_(std::move(s)) { s_->add(); }
  TaskCount(TaskCount&&) noexcept = default;
  TaskCount& operator=(TaskCount&&) = delete;
  ~TaskCount() {
    if (s_) s_->done();
  }

 private:
  std::shared_ptr<TrackerState> s_;
};

void log_task_exception(const std::exception_ptr& e);

struct TaskDone {
  TaskCount count;
  void operator()(const std::exception_ptr& e) {
    if (e) log_task_exception(e);
    TaskCount gone(std::move(count));
  }
};

boost::asio::awaitable<void> wait_tracker(std::shared_ptr<TrackerState> s);

}  // namespace detail

class TaskTracker {
 public:
  TaskTracker() : s_(std::make_shared<detail::TrackerState>()) {}

  // Spawns `task` on `ex` (anything co_spawn accepts: an executor or context).
  template <class Executor>
  void spawn(Executor&& ex, boost::asio::awaitable<void> task) const {
    boost::asio::co_spawn(std::forward<Executor>(ex), std::move(task),
                          detail::TaskDone{detail::TaskCount(s_)});
  }

  void close() const { s_->close(); }
  bool is_closed() const { return s_->is_closed(); }
  std::size_t len() const { return s_->len(); }
  // Completes once closed and no counted task is left.
  boost::asio::awaitable<void> wait() const { return detail::wait_tracker(s_); }

  detail::TrackerState::Branch select_branch() const { return detail::TrackerState::Branch(s_); }

 private:
  std::shared_ptr<detail::TrackerState> s_;
};

}  // namespace platform
