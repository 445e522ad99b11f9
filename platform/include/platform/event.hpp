// Event: a sticky flag that coroutines (or plain threads) can wait for.
// set() wakes every waiter; once set it stays set.
//
// CountingEvent: notifications that are counted and consumed one by one.
// Each notify() lets exactly one wait (already waiting or later) complete, so
// a notification made while nobody waits is kept, never lost.
//
// Threads: set(), notify() and the waits work from any thread or executor at
// once. Each event's state is under its own lock, held only for its step,
// never while a waiter is woken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/select.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace platform {

namespace detail {

// The shared state behind Event and CancellationToken.
class FlagState {
 public:
  // Returns true for the call that set it.
  bool set();
  bool is_set() const;
  void wait_blocking();

  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(std::shared_ptr<FlagState> s) : s_(std::move(s)) {}
    std::optional<value_type> try_take() {
      if (s_->is_set()) return value_type{};
      return std::nullopt;
    }
    bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&);
    void unwatch(const WaiterPtr& w);

   private:
    std::shared_ptr<FlagState> s_;
  };

 private:
  mutable Mutex mu_;
  bool set_ BRISK_GUARDED_BY(mu_) = false;
  WaiterList waiters_ BRISK_GUARDED_BY(mu_);
};

boost::asio::awaitable<void> wait_flag(std::shared_ptr<FlagState> s);

class CounterState {
 public:
  void notify();
  bool try_consume();

  // A wait on the counter. notify() wakes one registered waiter; the branch
  // whose waiter was chosen then owes that wake-up until it consumes a
  // notification. A branch that goes away still owing it (its select was
  // won by another branch, or abandoned) hands it on to the next waiter, so
  // a notification is never left behind while someone sleeps.
  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(std::shared_ptr<CounterState> s) : s_(std::move(s)) {}
    Branch(Branch&& o) noexcept
        : s_(std::move(o.s_)), watching_(std::move(o.watching_)), owes_(o.owes_) {
      o.owes_ = false;
    }
    Branch& operator=(Branch&&) = delete;
    ~Branch();

    std::optional<value_type> try_take();
    bool watch(const WaiterPtr& w, const boost::asio::any_io_executor&);
    void unwatch(const WaiterPtr& w);

   private:
    std::shared_ptr<CounterState> s_;
    WaiterPtr watching_;  // registered and not yet unwatched
    bool owes_ = false;   // chosen by a notify, not yet settled
  };

 private:
  // With mu_ held: the first waiter, taken out of the list, or null.
  WaiterPtr take_first() BRISK_REQUIRES(mu_);

  Mutex mu_;
  std::uint64_t count_ BRISK_GUARDED_BY(mu_) = 0;
  std::vector<WaiterPtr> waiters_ BRISK_GUARDED_BY(mu_);  // oldest first
};

boost::asio::awaitable<void> wait_counter(std::shared_ptr<CounterState> s);

}  // namespace detail

class Event {
 public:
  Event() : s_(std::make_shared<detail::FlagState>()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() { s_->set(); }
  bool is_set() const { return s_->is_set(); }
  // Completes once set (at once if it already is).
  boost::asio::awaitable<void> wait() const { return detail::wait_flag(s_); }
  void wait_blocking() const { s_->wait_blocking(); }

  detail::FlagState::Branch select_branch() const { return detail::FlagState::Branch(s_); }

 private:
  std::shared_ptr<detail::FlagState> s_;
};

class CountingEvent {
 public:
  CountingEvent() : s_(std::make_shared<detail::CounterState>()) {}
  CountingEvent(const CountingEvent&) = delete;
  CountingEvent& operator=(const CountingEvent&) = delete;

  // Adds one notification and wakes one waiting listener, the longest
  // waiting. A woken wait that is abandoned before it consumes (say a select
  // branch that lost) hands the wake-up on to the next listener.
  void notify() { s_->notify(); }
  // Consumes one notification, waiting while there is none.
  boost::asio::awaitable<void> wait() const { return detail::wait_counter(s_); }
  // Consumes one notification if there is one.
  bool try_wait() const { return s_->try_consume(); }

  // As a select branch: wins by consuming one notification.
  detail::CounterState::Branch select_branch() const { return detail::CounterState::Branch(s_); }

 private:
  std::shared_ptr<detail::CounterState> s_;
};

}  // namespace platform
