// FetchBudget: a byte budget shared by everything that holds fetched data
// for one consumer: the connections that read its fetch responses off the
// socket and the consumer's buffer behind them.
//
// A connection given a budget (MultiplexerOptions::read_budget) takes each
// frame's cost before it reads the body; the charge goes back when the
// frame's holder lets it go (see the folder's README).
//
//   auto budget = std::make_shared<FetchBudget>(16 << 20);
//   if (co_await budget->acquire(n)) { /* n bytes are ours */ budget->release(n); }
//
// Rules:
// - A grant is made under the budget's lock at the moment it is decided:
//   two takers can never both pass a check and overshoot together.
// - n is granted when it fits (charged + n <= limit) or when nothing at all
//   is charged: a frame bigger than the whole budget still passes, alone.
// - Takers are served in the order they came: a large one at the head is
//   not overtaken by smaller ones behind it, so none starves.
// - close() grants every waiting and every later request at once (what is
//   read after it is only read to be dropped, or is an answer someone still
//   waits for, such as a final commit's).
//
// Threads: every member may be called from any thread; the lock is never
// held across a suspension, and waiters are woken after it is released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "fluvio/transport/fetch_charge.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::transport {

class FetchBudget {
 public:
  // What a frame of `frame_bytes` (its body) is charged when it is read: at
  // least its bytes; a reader that turns frames into larger structures says
  // how much larger they may get.
  using FrameCost = std::size_t (*)(std::size_t frame_bytes);

  explicit FetchBudget(std::size_t limit, FrameCost frame_cost = nullptr);
  FetchBudget(const FetchBudget&) = delete;
  FetchBudget& operator=(const FetchBudget&) = delete;

  // Waits for `n` bytes (see the rules above). True: granted, and charged
  // until released. False: the wait was given up, through the caller's
  // cancellation slot or by firing the waiter left in `*park` (a reader
  // that must stop keeps it there); nothing is charged then.
  boost::asio::awaitable<bool> acquire(std::size_t n, platform::WaiterPtr* park = nullptr);
  // Grants `n` at once when it would be granted without waiting (nobody
  // waits ahead of it), else charges nothing.
  bool try_acquire(std::size_t n);
  // Gives bytes back and grants what now fits, in order.
  void release(std::size_t n);
  // From now on every request is granted at once, waiting ones included.
  void close();

  std::size_t frame_cost(std::size_t frame_bytes) const;
  std::size_t limit() const { return limit_; }
  std::size_t charged() const;
  bool closed() const;
  std::size_t waiting() const;  // takers waiting (for tests)

 private:
  struct Taker {
    std::size_t n;
    platform::WaiterPtr waiter;
    bool granted = false;
  };
  bool fits_locked(std::size_t n) const;
  // Under mu_: grants the takers at the head that fit; their waiters are
  // returned, to be fired after the lock is let go.
  std::vector<platform::WaiterPtr> grant_locked();

  const std::size_t limit_;
  const FrameCost frame_cost_;
  mutable platform::Mutex mu_;
  std::size_t charged_ = 0;
  bool closed_ = false;
  std::deque<std::shared_ptr<Taker>> queue_;
};

}  // namespace fluvio::transport
