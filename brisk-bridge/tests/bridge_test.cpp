// The bridge's queues and messages: back-pressure at 64 items, order, the
// closed queue, and the text forms that log lines show.
#include "brisk_bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime.hpp"

using namespace brisk_bridge;
using corvale_hems_rpc::RpcRequest;
using corvale_hems_rpc::TalvikResponse;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The number travels as decimal text, so `number` can turn a received event back into its place in
// the sending order.
FluvioEvent challenge(int n) { return FluvioEvent{FluvioEvent::CodeChallenge{std::to_string(n)}}; }

int number(const FluvioEvent& e) {
  return std::stoi(std::get<FluvioEvent::CodeChallenge>(e.value).challenge);
}

// The sender handle is taken by value, so the coroutine keeps its own copy while it is suspended
// on a full queue.
asio::awaitable<bool> send_one(FluvioOutboxSender tx, int n) {
  FluvioEvent e = challenge(n);
  auto r = co_await tx.send(std::move(e));
  co_return r.has_value();
}

// Items are numbered 0 to 65 in sending order, through three ways of sending: try_send, a
// coroutine and a blocking thread. A lost, doubled or reordered item therefore shows up as got[i]
// differing from i.
TEST(BridgeTest, SixtyFifthItemWaitsAndNothingIsLostOrReordered) {
  platform::Runtime rt(2, 1);
  rt.start();
  auto [tx, rx_binding] = make_fluvio_outbox();
  auto& rx = rx_binding;  // lambdas cannot capture structured bindings in C++20
  // These events are tiny, so the limit of 64 items is reached long before the byte budget.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(challenge(i)));
  std::vector<int> got;
  auto take = [&] {
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    got.push_back(number(*r));
  };

  // The 65th, from a coroutine, waits until one item has been taken.
  auto waiting = asio::co_spawn(rt.executor(), send_one(tx, 64), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The waiting sender's item is not counted in the length until it has been let in.
  EXPECT_EQ(rx.len(), 64u);
  take();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // The next one from a plain thread, as the D-Bus thread sends, blocks the same way.
  std::atomic<bool> sent{false};
  // Taking item 0 let item 64 in, so the queue holds 1 to 64 and is full again; item 65 has to
  // wait for the second take. The thread uses `sent` by reference and must be joined before the
  // test ends.
  std::thread blocking([&, tx2 = tx] {
    EXPECT_TRUE(tx2.send_blocking(challenge(65)));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  take();
  // Joining before the drain ensures that item 65 is already queued when the loop below checks the
  // length.
  blocking.join();
  while (rx.len() > 0) take();
  ASSERT_EQ(got.size(), 66u);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(got[i], i);
  rt.stop();
  rt.join();
}

// Large commands fill the request queue by bytes long before 64 of them
// are in, a single one larger than the budget still goes into an empty
// queue, and small items still queue up to 64.
TEST(BridgeTest, TheQueuesAreBoundedInBytesAndALargerItemPassesAlone) {
  // The loop stops at the first refusal, and the receiver then empties the queue so that the
  // oversized command meets an empty one.
  auto [tx, rx] = make_talvik_requests();
  auto command = [](std::size_t bytes) {
    return TalvikRequest{TalvikRequest::Fluvio{std::string(bytes, 'c'), std::nullopt}};
  };
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  std::size_t queued = 0;
  while (tx.try_send(command(64 * kKiB))) ++queued;
  // 1 MiB divided by 64 KiB is 16, but each command also costs sizeof(TalvikRequest). Sixteen
  // would pass the budget, so 15 fit.
  EXPECT_EQ(queued, kBridgeQueueBytes / (64 * kKiB) - 1)
      << "each costs a little more than its text";
  while (rx.try_recv()) {
  }
  ASSERT_TRUE(tx.try_send(command(3 * kBridgeQueueBytes)));
  // While the 3 MiB command is queued, even a command of one byte is refused; taking the large one
  // out makes room again.
  EXPECT_FALSE(tx.try_send(command(1)));
  ASSERT_TRUE(rx.try_recv());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(command(8)));
  // Eight-byte commands come nowhere near the byte budget, so this refusal comes from the item
  // count.
  EXPECT_EQ(tx.try_send(command(8)).error().kind, platform::TrySendErrorKind::Full);

  auto [otx, orx] = make_fluvio_outbox();
  ASSERT_TRUE(otx.try_send(
      FluvioEvent{FluvioEvent::CodeChallenge{std::string(3 * kBridgeQueueBytes, 'x')}}));
  EXPECT_FALSE(otx.try_send(FluvioEvent{FluvioEvent::CodeChallenge{std::string(64 * kKiB, 'y')}}));
}

// Moving the receiver into an inner scope destroys it there. The blocking send must then return an
// error rather than wait, and the error carries the request with its text intact, so the caller
// still owns it.
TEST(BridgeTest, SendWithoutReceiverFailsAndHandsTheItemBack) {
  auto [tx, rx] = make_talvik_requests();
  { auto gone = std::move(rx); }
  auto r = tx.send_blocking(TalvikRequest{TalvikRequest::Fluvio{"not json", std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "channel closed");
  EXPECT_EQ(std::get<TalvikRequest::Fluvio>(r.error().value.value).text, "not json");
}

// The slot's sending half sits inside the queued request. `tx` is still alive, so the request has
// to be destroyed along with the receiver; that drops the sending half and ends the wait with no
// value instead of leaving the poll suspended.
TEST(BridgeTest, QueuedPeriodicDataDroppedWithItsQueueEndsThePollsWait) {
  auto [tx, rx] = make_talvik_requests();
  auto slot = make_periodic_reply_slot();
  ASSERT_TRUE(tx.try_send(TalvikRequest{TalvikRequest::PeriodicData{
      RpcRequest{std::nullopt, "Energy.GetPowerBalance", std::nullopt}, std::move(slot.first)}}));
  { auto gone = std::move(rx); }
  EXPECT_EQ(slot.second.try_recv(), std::nullopt);
  platform::Runtime rt(1, 1);
  rt.start();
  // The wait starts after the sending half is gone, so recv has to notice an end that has already
  // happened.
  auto waited = asio::co_spawn(rt.executor(), slot.second.recv(), asio::use_future);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waited.get().has_value());
}

TEST(BridgeTest, TextForms) {
  TalvikRequest fluvio{TalvikRequest::Fluvio{"{\"method\":\"X\"}", std::nullopt}};
  EXPECT_EQ(fluvio.debug(), "Fluvio(\"{\\\"method\\\":\\\"X\\\"}\")");
  // After a prefix, as the energy-server loop's log line makes it.
  EXPECT_EQ(fluvio.debug_after("Received request: "),
            "Received request: Fluvio(\"{\\\"method\\\":\\\"X\\\"}\")");
  // The receiving half stays in `slot` to the end of the test, so the sender is printed as not
  // closed.
  auto slot = make_periodic_reply_slot();
  TalvikRequest periodic{TalvikRequest::PeriodicData{
      RpcRequest{std::nullopt, "Energy.GetPowerBalance", std::nullopt}, std::move(slot.first)}};
  EXPECT_EQ(
      periodic.debug(),
      "PeriodicData(RpcRequest { id: None, method: \"Energy.GetPowerBalance\", params: None }, "
      "Sender { closed: false })");
  PeriodicReply reply{TalvikResponse{3,
                                     corvale_hems_rpc::ResponseStatus::Success,
                                     std::nullopt,
                                     nlohmann::json{{"w", 1}},
                                     std::nullopt,
                                     {}}};
  // The id prints bare, while the optional fields print as Some(..) or None. The last member,
  // initialised with empty braces, does not appear in the text.
  EXPECT_EQ(reply.debug(),
            "Talvik(TalvikResponse { id: 3, status: Some(Success), notification: None, params: "
            "Some(Object {\"w\": Number(1)}), error: None })");
}

}  // namespace
