// strand_of(): the strand it builds for each kind of executor, and that it
// is a strand, whichever kind it is: with several threads running the
// executor, what is posted through it runs one at a time, in order.
#include "platform/strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

constexpr int kThreads = 4;
constexpr int kHandlers = 2000;

// Posts kHandlers handlers through `strand` from one thread and waits for
// the last. Each records its index and whether another handler was running
// on the strand beside it.
void expect_serial_in_order(const asio::any_io_executor& strand) {
  std::vector<int> ran;
  ran.reserve(kHandlers);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < kHandlers; ++i)
    asio::post(strand, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      ran.push_back(i);
      std::this_thread::yield();  // gives another thread the time to step in
      inside.fetch_sub(1);
      if (i == kHandlers - 1) done.set_value();
    });
  done.get_future().wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), std::size_t(kHandlers));
  for (int i = 0; i < kHandlers; ++i) ASSERT_EQ(ran[std::size_t(i)], i) << "at " << i;
}

TEST(StrandOf, EachExecutorGetsItsStrandAndItRunsSeriallyInOrder) {
  asio::io_context ioc(kThreads);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  asio::thread_pool pool(kThreads);

  struct Case {
    std::string name;
    asio::any_io_executor ex;
    bool on_context_type;  // the strand is over the io_context's executor type
  };
  {  // the work-tracking executor goes before the context's threads are let go
    const std::vector<Case> cases = {
        {"io_context executor", ioc.get_executor(), true},
        // Another executor type of the same context: the plain strand.
        {"work-tracking io_context executor",
         asio::require(ioc.get_executor(), asio::execution::outstanding_work.tracked), false},
        // A strand already: the new one goes over it, as a strand of any
        // other executor does.
        {"strand of the context", asio::make_strand(ioc.get_executor()), false},
        {"thread pool executor", pool.get_executor(), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto strand = platform::strand_of(c.ex);
      EXPECT_EQ(strand.target<IoStrand>() != nullptr, c.on_context_type);
      EXPECT_EQ(strand.target<AnyStrand>() != nullptr, !c.on_context_type);
      expect_serial_in_order(strand);
    }
  }

  // Each call makes a strand of its own: two partitions' tasks on one
  // executor are not serialised with each other.
  const auto a = platform::strand_of(ioc.get_executor());
  const auto b = platform::strand_of(ioc.get_executor());
  EXPECT_NE(a, b);

  guard.reset();
  for (auto& t : threads) t.join();
  pool.join();
}

}  // namespace
