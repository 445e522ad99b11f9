/*
 * Keeps a running total of charged bytes under a limit and makes takers wait in arrival order when
 * theirs do not fit. Releasing or closing charges waiting takers on their behalf under the lock,
 * then wakes them once it is dropped.
 */
#include "fluvio/transport/fetch_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fluvio::transport {

namespace asio = boost::asio;

FetchBudget::FetchBudget(std::size_t limit, FrameCost frame_cost)
    : limit_(limit), frame_cost_(frame_cost) {}

std::size_t FetchBudget::frame_cost(std::size_t frame_bytes) const {
  return frame_cost_ ? std::max(frame_cost_(frame_bytes), frame_bytes) : frame_bytes;
}

bool FetchBudget::fits_locked(std::size_t n) const {
  // With nothing charged any size fits, so a frame above the limit passes alone instead of waiting
  // forever. With limit 100, a charge of 150 is granted at 0; a further 10 then waits, and testing
  // charged_ first keeps 100 - 150 from wrapping.
  return closed_ || charged_ == 0 || (charged_ <= limit_ && n <= limit_ - charged_);
}

std::vector<platform::WaiterPtr> FetchBudget::grant_locked() {
  std::vector<platform::WaiterPtr> woken;
  // Stops at the first taker that does not fit, even if a smaller one behind it would.
  while (!queue_.empty() && fits_locked(queue_.front()->n)) {
    auto t = std::move(queue_.front());
    queue_.pop_front();
    charged_ += t->n;
    t->granted = true;
    woken.push_back(t->waiter);
  }
  return woken;
}

asio::awaitable<bool> FetchBudget::acquire(std::size_t n, platform::WaiterPtr* park) {
  if (try_acquire(n)) co_return true;  // the usual case: nothing allocated
  auto t = std::make_shared<Taker>(Taker{n, std::make_shared<platform::Waiter>()});
  {
    platform::LockGuard lk(mu_);
    // Checked again, since a release may have come after try_acquire dropped the lock.
    if (queue_.empty() && fits_locked(n)) {
      charged_ += n;
      co_return true;
    }
    queue_.push_back(t);
    if (park) *park = t->waiter;
  }
  // A grant may come before the wait begins: the waiter then completes at once.
  const platform::WaiterPtr w = t->waiter;
  auto [ec] = co_await w->async_wait(asio::as_tuple(asio::use_awaitable));
  if (park) park->reset();
  std::vector<platform::WaiterPtr> woken;
  {
    platform::LockGuard lk(mu_);
    // The flag decides, not the wait's result: the bytes are already charged, so returning false
    // would leak them.
    if (t->granted) co_return true;  // granted as the wait was given up: kept
    std::erase(queue_, t);
    // A head that leaves may let those behind it through.
    woken = grant_locked();
  }
  platform::detail::WaiterList::fire_all(woken);
  (void)ec;
  co_return false;
}

bool FetchBudget::try_acquire(std::size_t n) {
  platform::LockGuard lk(mu_);
  // Refuses while others queue, so a newcomer cannot overtake them.
  if (!queue_.empty() || !fits_locked(n)) return false;
  charged_ += n;
  return true;
}

void FetchBudget::release(std::size_t n) {
  if (n == 0) return;
  std::vector<platform::WaiterPtr> woken;
  {
    platform::LockGuard lk(mu_);
    // Clamped so that the unsigned total cannot wrap below zero.
    charged_ -= std::min(n, charged_);
    woken = grant_locked();
  }
  platform::detail::WaiterList::fire_all(woken);
}

void FetchBudget::close() {
  std::vector<platform::WaiterPtr> woken;
  {
    platform::LockGuard lk(mu_);
    // From here everything fits, so the whole queue is granted.
    closed_ = true;
    woken = grant_locked();
  }
  platform::detail::WaiterList::fire_all(woken);
}

std::size_t FetchBudget::charged() const {
  platform::LockGuard lk(mu_);
  return charged_;
}

bool FetchBudget::closed() const {
  platform::LockGuard lk(mu_);
  return closed_;
}

std::size_t FetchBudget::waiting() const {
  platform::LockGuard lk(mu_);
  return queue_.size();
}

void FetchCharge::reset() {
  if (budget_ && bytes_) budget_->release(bytes_);
  // Cleared so that a second reset releases nothing.
  bytes_ = 0;
  budget_.reset();
}

}  // namespace fluvio::transport
