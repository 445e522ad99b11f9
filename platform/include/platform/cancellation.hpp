// CancellationToken: one shared stop signal. Copies are handles to the same
// state; cancel() is idempotent and wakes every waiter, on any executor or
// plain thread. It is never reset.
//
// Threads: cancel(), is_cancelled() and the waits work from any thread or
// executor at once; a waiter is woken through its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/event.hpp"

namespace platform {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<detail::FlagState>()) {}

  void cancel() const { s_->set(); }
  bool is_cancelled() const { return s_->is_set(); }
  // Completes once cancelled (at once if it already is).
  boost::asio::awaitable<void> wait() const { return detail::wait_flag(s_); }
  void wait_blocking() const { s_->wait_blocking(); }

  detail::FlagState::Branch select_branch() const { return detail::FlagState::Branch(s_); }

 private:
  std::shared_ptr<detail::FlagState> s_;
};

}  // namespace platform
