// Non-template parts of the async primitives.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <random>
#include <thread>

#include "platform/cancellation.hpp"
#include "platform/event.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace asio = boost::asio;

namespace platform::detail {

// Picks uniformly from 0 to n - 1, both ends included. n must be at least 1, because n - 1 wraps
// for 0. Each thread seeds its own generator, so callers share no state and need no lock.
std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// ---- FlagState

bool FlagState::set() {
  // Waiters move into this local list under the lock and are fired after it is released, so a
  // woken waiter that comes back to this state does not meet a mutex still held here. A second
  // set() returns false and wakes nobody.
  std::vector<WaiterPtr> ws;
  {
    LockGuard lk(mu_);
    if (set_) return false;
    set_ = true;
    ws = waiters_.take();
  }
  WaiterList::fire_all(ws);
  return true;
}

bool FlagState::is_set() const {
  LockGuard lk(mu_);
  return set_;
}

void FlagState::wait_blocking() {
  auto w = std::make_shared<Waiter>();
  {
    // The test and the registration share one lock hold. Otherwise a set() landing between them
    // would empty the list before this waiter joined it, and the wait would never end.
    LockGuard lk(mu_);
    if (set_) return;
    waiters_.add(w);
  }
  w->wait_blocking();
}

bool FlagState::Branch::watch(const WaiterPtr& w, const asio::any_io_executor&) {
  LockGuard lk(s_->mu_);
  // True means the flag is already up, and then nothing has been registered.
  if (s_->set_) return true;
  s_->waiters_.add(w);
  return false;
}

void FlagState::Branch::unwatch(const WaiterPtr& w) {
  LockGuard lk(s_->mu_);
  s_->waiters_.remove(w);
}

asio::awaitable<void> wait_flag(std::shared_ptr<FlagState> s) {
  co_await select_impl(std::tuple<FlagState::Branch>(FlagState::Branch(std::move(s))));
}

// ---- CounterState

WaiterPtr CounterState::take_first() {
  if (waiters_.empty()) return nullptr;
  WaiterPtr w = std::move(waiters_.front());
  waiters_.erase(waiters_.begin());
  return w;
}

void CounterState::notify() {
  WaiterPtr w;
  {
    LockGuard lk(mu_);
    // The count goes up even when a waiter is woken: firing hands over no permit, and the woken
    // side still has to win it through try_consume(). Two calls with one waiter leave a count of 2
    // and a single wake-up.
    ++count_;
    w = take_first();
  }
  if (w) w->fire();
}

bool CounterState::try_consume() {
  LockGuard lk(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

// A branch that was woken but never took its permit passes the wake-up to the next waiter. Without
// this, the count could stay above zero while that waiter slept on.
CounterState::Branch::~Branch() {
  if (!s_) return;  // moved from
  if (watching_) {
    const WaiterPtr w = watching_;  // unwatch() clears the member
    unwatch(w);
  }
  if (!owes_) return;
  WaiterPtr next;
  {
    LockGuard lk(s_->mu_);
    // A count of zero means another consumer has already taken the permit, so there is nothing to
    // pass on.
    if (s_->count_ > 0) next = s_->take_first();
  }
  if (next) next->fire();
}

std::optional<std::monostate> CounterState::Branch::try_take() {
  // Either way the wake-up is settled: consumed, or the notification it
  // stood for has been taken by another wait already.
  owes_ = false;
  if (s_->try_consume()) return std::monostate{};
  return std::nullopt;
}

bool CounterState::Branch::watch(const WaiterPtr& w, const asio::any_io_executor&) {
  LockGuard lk(s_->mu_);
  // Returning before owes_ is cleared keeps an earlier wake-up on the books, so the destructor can
  // still pass it on if try_take() never follows.
  if (s_->count_ > 0) return true;
  owes_ = false;  // nothing left to hand on
  s_->waiters_.push_back(w);
  watching_ = w;
  return false;
}

void CounterState::Branch::unwatch(const WaiterPtr& w) {
  if (watching_ != w) return;  // never registered (another branch was ready first)
  watching_.reset();
  LockGuard lk(s_->mu_);
  auto it = std::find(s_->waiters_.begin(), s_->waiters_.end(), w);
  if (it != s_->waiters_.end()) {
    s_->waiters_.erase(it);
  } else {
    owes_ = true;  // notify took it out of the list: it was the one woken
  }
}

asio::awaitable<void> wait_counter(std::shared_ptr<CounterState> s) {
  co_await select_impl(std::tuple<CounterState::Branch>(CounterState::Branch(std::move(s))));
}

// ---- TrackerState

void TrackerState::add() {
  LockGuard lk(mu_);
  ++count_;
}

void TrackerState::done() {
  std::vector<WaiterPtr> ws;
  {
    LockGuard lk(mu_);
    // The decrement and the finished test share one lock hold, so the call that brings a closed
    // tracker to zero is the one that collects the waiters.
    --count_;
    ws = take_waiters_if_finished();
  }
  WaiterList::fire_all(ws);
}

void TrackerState::close() {
  std::vector<WaiterPtr> ws;
  {
    LockGuard lk(mu_);
    closed_ = true;
    ws = take_waiters_if_finished();
  }
  WaiterList::fire_all(ws);
}

// The caller must hold mu_. Both conditions are needed: close() with a count of 2 gets an empty
// list, and the second done() after it gets the waiters.
std::vector<WaiterPtr> TrackerState::take_waiters_if_finished() {
  if (!closed_ || count_ != 0) return {};
  return waiters_.take();
}

bool TrackerState::is_closed() const {
  LockGuard lk(mu_);
  return closed_;
}

std::size_t TrackerState::len() const {
  LockGuard lk(mu_);
  return count_;
}

bool TrackerState::finished() const {
  LockGuard lk(mu_);
  return closed_ && count_ == 0;
}

bool TrackerState::Branch::watch(const WaiterPtr& w, const asio::any_io_executor&) {
  LockGuard lk(s_->mu_);
  if (s_->closed_ && s_->count_ == 0) return true;
  s_->waiters_.add(w);
  return false;
}

void TrackerState::Branch::unwatch(const WaiterPtr& w) {
  LockGuard lk(s_->mu_);
  s_->waiters_.remove(w);
}

asio::awaitable<void> wait_tracker(std::shared_ptr<TrackerState> s) {
  co_await select_impl(std::tuple<TrackerState::Branch>(TrackerState::Branch(std::move(s))));
}

void log_task_exception(const std::exception_ptr& e) {
  log_escaped(e, "platform", "task failed", "task failed: unknown exception");
}

}  // namespace platform::detail

namespace platform {

void log_escaped(const std::exception_ptr& e, std::string_view target, std::string_view headline,
                 std::string_view unknown, OnAbort on_abort) {
  // Rethrowing a null exception_ptr is undefined, so it has to be turned away first.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (on_abort == OnAbort::Quiet && x.code() == boost::asio::error::operation_aborted) return;
    BRISK_ERROR(target, "{}: {}", headline, x.what());
  } catch (const std::exception& x) {
    BRISK_ERROR(target, "{}: {}", headline, x.what());
  } catch (...) {
    BRISK_ERROR(target, "{}", unknown.empty() ? headline : unknown);
  }
}

}  // namespace platform
