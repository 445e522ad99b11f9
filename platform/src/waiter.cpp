#include "platform/waiter.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <unordered_map>

namespace asio = boost::asio;
using boost::system::error_code;

namespace platform {

// The pending waits of one execution context.
class WaiterRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaiterRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w) {
    LockGuard lk(mu_);
    if (spare_.empty()) {
      pending_.emplace(w.get(), w);
      return;
    }
    Pending::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = w.get();
    node.mapped() = w;
    pending_.insert(std::move(node));
  }
  void remove(Waiter* w) {
    LockGuard lk(mu_);
    auto it = pending_.find(w);
    if (it == pending_.end()) return;
    if (spare_.size() >= kSpare) {
      pending_.erase(it);
      return;
    }
    spare_.push_back(pending_.extract(it));
    spare_.back().mapped().reset();  // the waiter's block goes now, not at reuse
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> live;
    {
      LockGuard lk(mu_);
      for (auto& [_, weak] : pending_)
        if (auto w = weak.lock()) live.push_back(std::move(w));
      pending_.clear();
    }
    for (auto& w : live) w->abandon();
  }

  using Pending = std::unordered_map<Waiter*, std::weak_ptr<Waiter>>;
  Mutex mu_;
  Pending pending_ BRISK_GUARDED_BY(mu_);
  // Nodes of ended waits, for the next ones: every wait would otherwise
  // allocate one.
  static constexpr std::size_t kSpare = 64;
  std::vector<Pending::node_type> spare_ BRISK_GUARDED_BY(mu_);
};

namespace {

// Installed in the handler's cancellation slot. Holds the waiter weakly: the
// slot lives in the waiting coroutine, which may hold the waiter itself.
struct CancelWaiter {
  std::weak_ptr<Waiter> w;
  void operator()(asio::cancellation_type) const {
    if (auto s = w.lock()) s->fire(asio::error::operation_aborted);
  }
};

}  // namespace

void Waiter::start(Handler h, asio::any_io_executor work) {
  auto slot = h.get_cancellation_slot();
  UniqueLock lk(mu_);
  if (fired_) {
    auto ec = ec_;
    lk.unlock();
    complete(std::move(h), work, ec);
    return;
  }
  auto& registry = asio::use_service<WaiterRegistry>(
      asio::query(work, asio::execution::context_as<asio::execution_context&>));
  registry.add(shared_from_this());
  registry_ = &registry;
  work_ = std::move(work);
  handler_.emplace(std::move(h));
  if (slot.is_connected()) slot.emplace<CancelWaiter>(CancelWaiter{weak_from_this()});
}

void Waiter::abandon() {
  std::optional<Handler> h;
  asio::any_io_executor work;
  {
    LockGuard lk(mu_);
    registry_ = nullptr;
    if (handler_) {
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    work = std::move(work_);
  }
  // `h` and `work` are destroyed here, outside the lock (this may destroy the
  // waiting coroutine's frame).
}

void Waiter::fire_as(error_code ec, bool inline_ok) {
  std::optional<Handler> h;
  asio::any_io_executor work;
  WaiterRegistry* registry = nullptr;
  bool blocked = false;
  {
    LockGuard lk(mu_);
    if (fired_) return;
    fired_ = true;
    blocked = blocked_;
    ec_ = ec;
    if (handler_) {
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    work = std::move(work_);
    registry = std::exchange(registry_, nullptr);
  }
  if (registry) registry->remove(this);
  if (blocked) cv_.notify_all();
  if (h) complete(std::move(*h), work, ec, inline_ok);
}

bool Waiter::fired() const {
  LockGuard lk(mu_);
  return fired_;
}

error_code Waiter::wait_blocking() {
  UniqueLock lk(mu_);
  blocked_ = true;
  cv_.wait(lk.native(), [this] {
    mu_.assert_held();
    return fired_;
  });
  return ec_;
}

void Waiter::complete(Handler h, const asio::any_io_executor& work, error_code ec, bool inline_ok) {
  auto run = [h = std::move(h), ec]() mutable {
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  };
  // Posted unless asked otherwise: the firing thread may hold a caller's
  // locks or be no executor thread at all.
  if (inline_ok)
    asio::dispatch(work, std::move(run));
  else
    asio::post(work, std::move(run));
}

namespace detail {

void WaiterList::remove(const WaiterPtr& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) {
    *it = std::move(list_.back());
    list_.pop_back();
  }
}

}  // namespace detail
}  // namespace platform
