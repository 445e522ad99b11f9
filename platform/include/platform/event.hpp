// Event: a sticky flag that coroutines (or plain threads) can wait for.
// set() wakes every waiter; once set it stays set.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/select.hpp"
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
  mutable std::mutex mu_;
  bool set_ = false;
  WaiterList waiters_;
};

boost::asio::awaitable<void> wait_flag(std::shared_ptr<FlagState> s);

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

}  // namespace platform
