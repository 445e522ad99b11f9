// The stream's side of its fetch budget: an item keeps the charge its frame
// was read under, trimmed or topped up to what the item costs, and a frame
// read under another budget goes back to that one.
#include "stream_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "fluvio/consumer/stream.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {

using fluvio::consumer::make_fetch_budget;
using fluvio::consumer::detail::charge_item;
using fluvio::transport::FetchBudget;
using fluvio::transport::FetchCharge;

// Whatever the frame held, our budget must end at exactly 600: a 900-byte charge gives back 300, a
// 200-byte one takes 400 more. A charge on the other budget returns there in full, and the item is
// charged afresh on ours.
TEST(StreamBudget, AnItemKeepsItsFramesChargeTrimmedOrToppedUp) {
  enum class Frame { None, Ours, Other };
  struct Case {
    const char* name;
    Frame frame;
    std::size_t frame_bytes;
    std::size_t item_bytes;
  };
  const Case cases[] = {
      {"frame charged more than the item costs", Frame::Ours, 900, 600},
      {"frame charged less than the item costs", Frame::Ours, 200, 600},
      {"frame charged exactly the item's cost", Frame::Ours, 600, 600},
      {"frame read under another budget", Frame::Other, 900, 600},
      {"frame read without a budget", Frame::None, 0, 600},
  };
  TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = make_fetch_budget(4096);
    auto other = std::make_shared<FetchBudget>(4096);
    std::optional<FetchCharge> frame;
    if (c.frame != Frame::None) {
      auto& from = c.frame == Frame::Ours ? ours : other;
      // The bytes are acquired first because the FetchCharge built next stands for bytes already
      // counted in its budget.
      ASSERT_TRUE(from->try_acquire(c.frame_bytes));
      frame.emplace(from, c.frame_bytes);
    }
    auto charging = [&]() -> asio::awaitable<bool> {
      auto taking = charge_item(ours, std::move(frame), c.item_bytes);
      co_return co_await std::move(taking);
    };
    EXPECT_TRUE(rt.run(charging()));
    // The item's bytes are still charged after charge_item has finished, since it yields only a
    // bool and does not undo the charge.
    EXPECT_EQ(ours->charged(), c.item_bytes);
    EXPECT_EQ(other->charged(), 0u);
  }
}

// With 800 of 1000 bytes taken, 500 more do not fit, so the coroutine has to suspend until the 800
// are released.
TEST(StreamBudget, AnItemWaitsForRoomThenTakesIt) {
  TestRuntime rt;
  auto budget = make_fetch_budget(1000);
  ASSERT_TRUE(budget->try_acquire(800));  // another item's
  // -1 means still pending, 1 taken and 0 refused. It is shared because the detached coroutine
  // holds its own reference.
  auto done = std::make_shared<std::atomic<int>>(-1);
  asio::co_spawn(
      rt.ioc,
      [budget, done]() -> asio::awaitable<void> {
        auto taking = charge_item(budget, std::nullopt, 500);
        const bool taken = co_await std::move(taking);
        done->store(taken ? 1 : 0);
      },
      asio::detached);
  // Waiting for the queued waiter first gives the next check its meaning: -1 alone could just mean
  // that the coroutine had not started.
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  EXPECT_EQ(done->load(), -1);
  budget->release(800);
  ASSERT_TRUE(eventually([&] { return done->load() != -1; }));
  EXPECT_EQ(done->load(), 1);
  // Only the item's 500 remain: 800 - 800 + 500.
  EXPECT_EQ(budget->charged(), 500u);
}

}  // namespace
}  // namespace consumer_test
