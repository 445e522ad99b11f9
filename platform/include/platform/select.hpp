// select(): wait for the first of several sources, fairly and without losing
// items.
//
//   auto [tx, rx] = bounded_queue<Msg>(64);
//   auto next_tick = std::chrono::steady_clock::now();
//   for (;;) {
//     enum Won : std::size_t { kMessage, kCancelled, kTick };  // the branches, in order
//     auto r = co_await select(rx, token, deadline(next_tick));
//     if (r.index() == kCancelled) co_return;
//     if (r.index() == kTick) {  // late ticks come at once
//       next_tick += period;
//       poll();
//     } else if (auto& m = std::get<kMessage>(r)) {
//       handle(std::move(*m));
//     } else {
//       // the queue has ended
//     }
//   }
//
// The result is a std::variant whose index is the index of the branch that
// won, holding that branch's value; an enum that names the branches in the
// order they were passed keeps the reading of it next to the call:
//   Receiver<T>&          std::optional<T>   (nullopt: closed or every sender gone, queue empty)
//   skip_closed(rx)       T                  (an ended queue is left out: never ready)
//   OneShotReceiver<T>&   std::optional<T>   (nullopt: sender dropped unsent)
//   CancellationToken     std::monostate     (cancelled)
//   Event&                std::monostate     (set)
//   CountingEvent&        std::monostate     (one notification, consumed only by the winner)
//   TaskTracker           std::monostate     (closed and empty)
//   deadline(tp)/after(d) std::monostate     (time reached; steady clock)
//
// Ready branches are tried from a random one on, so none starves; a branch
// that does not win has taken nothing (platform/README.md tells how).
//
// Cancelling the awaiting coroutine (its cancellation slot) ends the wait
// with boost::system::system_error(operation_aborted) and takes nothing.
//
// Own branch types: any type with
//   using value_type = ...;
//   std::optional<value_type> try_take();           // never blocks
//   bool watch(const WaiterPtr&, const boost::asio::any_io_executor&);
//        // true: ready now (nothing registered); false: registered, fires the waiter later
//   void unwatch(const WaiterPtr&);
// can be passed to select() as well.
//
// Threads: a select runs in its awaiting coroutine; its sources may be fed
// from any thread meanwhile, and wake it through its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/waiter.hpp"

namespace platform {

template <class B>
concept SelectBranch = requires(B& b, const WaiterPtr& w, const boost::asio::any_io_executor& ex) {
  typename B::value_type;
  { b.try_take() } -> std::same_as<std::optional<typename B::value_type>>;
  { b.watch(w, ex) } -> std::same_as<bool>;
  b.unwatch(w);
};

// A point in time (steady clock) as a select branch.
class Deadline {
 public:
  using value_type = std::monostate;
  explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at) {}

  std::optional<value_type> try_take() {
    if (std::chrono::steady_clock::now() >= at_) return value_type{};
    return std::nullopt;
  }
  bool watch(const WaiterPtr& w, const boost::asio::any_io_executor& ex) {
    if (std::chrono::steady_clock::now() >= at_) return true;
    timer_.emplace(ex, at_);
    timer_->async_wait([w](boost::system::error_code) { w->fire(); });
    return false;
  }
  void unwatch(const WaiterPtr&) { timer_.reset(); }  // cancels; the handler only fires `w`

 private:
  std::chrono::steady_clock::time_point at_;
  std::optional<boost::asio::steady_timer> timer_;
};

inline Deadline deadline(std::chrono::steady_clock::time_point at) { return Deadline(at); }
template <class Rep, class Period>
Deadline after(std::chrono::duration<Rep, Period> d) {
  return Deadline(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

namespace detail {

std::size_t random_index(std::size_t n);  // uniform in [0, n), per-thread generator

template <class X>
auto make_branch(X&& x) {
  if constexpr (requires { x.select_branch(); }) {
    return x.select_branch();
  } else {
    static_assert(SelectBranch<std::decay_t<X>>, "not a select branch");
    return std::decay_t<X>(std::forward<X>(x));
  }
}

template <class X>
using branch_t = decltype(make_branch(std::declval<X>()));

template <class... B>
using select_result_t = std::variant<typename B::value_type...>;

template <std::size_t I, class Tuple, class R>
void try_take_one(Tuple& bs, std::size_t idx, std::optional<R>& out) {
  if (I != idx || out) return;
  if (auto v = std::get<I>(bs).try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
}

template <class Tuple, class R, std::size_t... I>
void try_take_at(Tuple& bs, std::size_t idx, std::optional<R>& out, std::index_sequence<I...>) {
  (try_take_one<I>(bs, idx, out), ...);
}

template <class Tuple, std::size_t... I>
bool watch_all(Tuple& bs, const WaiterPtr& w, const boost::asio::any_io_executor& ex,
               std::index_sequence<I...>) {
  bool ready = false;
  ((ready = ready || std::get<I>(bs).watch(w, ex)), ...);
  return ready;
}

template <class Tuple, std::size_t... I>
void unwatch_all(Tuple& bs, const WaiterPtr& w, std::index_sequence<I...>) {
  (std::get<I>(bs).unwatch(w), ...);
}

template <class... B>
boost::asio::awaitable<select_result_t<B...>> select_impl(std::tuple<B...> bs) {
  using R = select_result_t<B...>;
  constexpr std::size_t n = sizeof...(B);
  using Seq = std::index_sequence_for<B...>;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<R> out;
    const std::size_t start = n == 1 ? 0 : random_index(n);
    for (std::size_t k = 0; k < n && !out; ++k) try_take_at(bs, (start + k) % n, out, Seq{});
    if (out) co_return std::move(*out);

    auto w = std::make_shared<Waiter>();
    boost::system::error_code ec;
    if (!watch_all(bs, w, ex, Seq{})) {
      auto [e] = co_await w->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      ec = e;
    }
    unwatch_all(bs, w, Seq{});
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace detail

// See the top of this file.
template <class... X>
requires(sizeof...(X) > 0)
    boost::asio::awaitable<detail::select_result_t<detail::branch_t<X>...>> select(
        X&&... branches) {
  return detail::select_impl(
      std::tuple<detail::branch_t<X>...>(detail::make_branch(std::forward<X>(branches))...));
}

}  // namespace platform
