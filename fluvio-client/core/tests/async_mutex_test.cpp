#include "fluvio/core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace fluvio::core {
namespace {

namespace asio = boost::asio;

// Takes the mutex, notes its turn, and gives the others a chance to run
// while it holds it.
asio::awaitable<void> take_turn(AsyncMutex* m, int id, std::vector<int>* order) {
  auto locking = m->lock();
  auto guard = co_await std::move(locking);
  order->push_back(id);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, WaitersTakeItInTheOrderTheyAskedAndNobodyJumpsTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (int id : {1, 2, 3}) asio::co_spawn(io, take_turn(&m, id, &order), asio::detached);
  io.poll();  // all three wait
  EXPECT_TRUE(order.empty());
  held.reset();
  // Handed to the first waiter: a newcomer's try_lock does not take it.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  // Nor does a lock() asked now, which queues behind the three.
  asio::co_spawn(io, take_turn(&m, 4, &order), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ACancelledWaiterGivesUpItsPlace) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool first_done = false;
  asio::co_spawn(io, take_turn(&m, 1, &order),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = std::move(e);
                   first_done = true;
                 }));
  asio::co_spawn(io, take_turn(&m, 2, &order), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(first_done);
  EXPECT_TRUE(ended);  // it ends without the mutex
  held.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_FALSE(m.is_locked());
}

// Takes the mutex `rounds` times from a multi-threaded context, checking that
// nobody else holds it meanwhile.
asio::awaitable<void> contend(AsyncMutex* m, int rounds, std::atomic<int>* inside, int* counter,
                              std::atomic<bool>* overlapped) {
  for (int i = 0; i < rounds; ++i) {
    auto locking = m->lock();
    auto guard = co_await std::move(locking);
    if (inside->fetch_add(1) != 0) overlapped->store(true);
    ++*counter;  // guarded by the mutex alone
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    inside->fetch_sub(1);
  }
}

TEST(AsyncMutex, HoldersNeverOverlapAndEveryHandOverArrives) {
  asio::io_context io(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int counter = 0;
  constexpr int kTasks = 8, kRounds = 500;
  for (int t = 0; t < kTasks; ++t)
    asio::co_spawn(io, contend(&m, kRounds, &inside, &counter, &overlapped), asio::detached);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();  // returns only once every task has finished
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace fluvio::core
