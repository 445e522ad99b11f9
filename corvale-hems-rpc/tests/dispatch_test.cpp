// The dispatch's backlog of notifications that wait for the energy-server
// loop: bounded by count and by memory, the oldest dropped first with one
// line per burst, replies delivered regardless, and what waits at shutdown
// dropped with one line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_fixture.hpp"

using namespace rpc_test;

namespace {

constexpr std::uint64_t kFirstId = 500'000'000;
constexpr std::uint64_t kReplyId = 42;
// Drops this far apart are separate bursts.
constexpr std::chrono::milliseconds kQuiet{100};

TalvikResponse message(std::uint64_t id, std::size_t text_bytes) {
  TalvikResponse m;
  m.id = id;
  m.notification = "Energy.PowerBalanceChanged";
  if (text_bytes > 0) m.params = json{{"text", std::string(text_bytes, 'x')}};
  return m;
}

// The counts of the drop lines so far (one number per line).
std::vector<std::size_t> drop_counts(const platform::log::CaptureSink& logs) {
  const std::string prefix = "Notifications arrive faster than they are passed on: dropped the ";
  std::vector<std::size_t> out;
  for (const auto& r : logs.records()) {
    if (r.message.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_EQ(r.target, "corvale_hems_rpc::client");
    out.push_back(std::stoull(r.message.substr(prefix.size())));
  }
  return out;
}

std::size_t sum(const std::vector<std::size_t>& v) {
  std::size_t s = 0;
  for (auto x : v) s += x;
  return s;
}

// The parser task alone, fed with lists; `notifications` holds one message,
// so everything after the first waits in the backlog until a test takes it.
struct Dispatch : ClientFixture {
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::optional<platform::Sender<ParseResults>> lists;
  std::optional<platform::Receiver<TalvikResponse>> notifications;

  void start(NotificationBacklog backlog) {
    auto forward = platform::bounded_queue<ParseResults>(kClientQueueCapacity);
    auto notify = platform::bounded_queue<TalvikResponse>(1);
    lists.emplace(std::move(forward.first));
    notifications.emplace(std::move(notify.second));
    asio::co_spawn(rt.executor(),
                   response_parser_task(std::move(forward.second), token, pending,
                                        std::move(notify.first), backlog),
                   asio::detached);
  }

  // Sends `count` messages in lists of 25, then a reply for a waiting call;
  // once the call has it, every message before it has been dispatched.
  void flood(std::uint64_t count, std::size_t text_bytes) {
    auto slot = platform::oneshot<TalvikResponse>();
    ASSERT_TRUE(pending->insert(kReplyId, std::move(slot.first)).tag);
    ParseResults list;
    for (std::uint64_t i = 0; i < count; ++i) {
      list.emplace_back(message(kFirstId + i, text_bytes));
      if (list.size() == 25 || i + 1 == count) {
        ASSERT_TRUE(run(rt, lists->send(std::move(list))));
        list.clear();
      }
    }
    list.emplace_back(TalvikResponse{kReplyId, ResponseStatus::Success, {}, {}, {}, {}});
    ASSERT_TRUE(run(rt, lists->send(std::move(list))));
    auto reply = run(rt, slot.second.recv());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, kReplyId);
  }

  // Takes notifications until `enough` says so or nothing comes for a while.
  template <class Enough>
  std::vector<std::uint64_t> take_until(Enough enough) {
    std::vector<std::uint64_t> ids;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!enough(ids) && std::chrono::steady_clock::now() - quiet_since < 5s) {
      if (auto n = notifications->try_recv()) {
        ids.push_back(n->id);
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return ids;
  }
};

// The bound covers every notification on its way, not only those still in
// the client: `notifications` holds one message and the forwarder one more
// in hand, and both count. While the test holds what it has taken (as a
// publication under way would), nothing more is passed on beyond the bound;
// the drop line comes all the same; once the test lets go, the newest
// messages follow.
TEST_F(Dispatch, TheBoundCoversWhatIsOnItsWayAndReportsEachBurstOnce) {
  const std::size_t big = waiting_cost(message(0, 2000));
  struct Case {
    const char* name;
    NotificationBacklog backlog;
    std::size_t text_bytes;
    std::uint64_t count;
    std::size_t most_on_the_way;  // what the bound lets be passed on or wait at once
  };
  const Case cases[] = {
      {"by count", {10, std::size_t{1} << 30, kQuiet}, 0, 500, 10},
      {"by memory", {1000, 3 * big + big / 2, kQuiet}, 2000, 200, 3},
      // It goes alone, and the newest waits beside it.
      {"one message larger than the memory bound", {1000, 100, kQuiet}, 2000, 50, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    token = platform::CancellationToken();
    start(c.backlog);
    ASSERT_NO_FATAL_FAILURE(flood(c.count, c.text_bytes));
    // The drop line does not wait for anything to be taken.
    ASSERT_TRUE(wait_logged("Notifications arrive faster than they are passed on: dropped the "));
    std::vector<TalvikResponse> held;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
      if (auto n = notifications->try_recv()) {
        held.push_back(std::move(*n));
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(held.size());
    for (const auto& m : held) ids.push_back(m.id);
    const std::size_t taken_while_held = held.size();
    held.clear();  // published: their share goes back
    auto rest = take_until([&](const std::vector<std::uint64_t>& got) {
      return ids.size() + got.size() + sum(drop_counts(*logs)) >= c.count;
    });
    ids.insert(ids.end(), rest.begin(), rest.end());
    EXPECT_LE(taken_while_held, c.most_on_the_way);
    auto drops = drop_counts(*logs);
    ASSERT_EQ(drops.size(), 1u) << "one burst, one line";
    EXPECT_EQ(ids.size() + drops[0], c.count);
    EXPECT_LE(ids.size(), c.most_on_the_way);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    // Those that stayed in the client (all but the queue's one and the one
    // in hand) are the newest.
    for (std::size_t k = 0; k + 2 < ids.size(); ++k) {
      EXPECT_EQ(ids[ids.size() - 1 - k], kFirstId + c.count - 1 - k);
    }
    EXPECT_EQ(ids.back(), kFirstId + c.count - 1);
    EXPECT_FALSE(notifications->try_recv());
    token.cancel();
  }
}

// Drops more than a moment apart are bursts of their own, each with its line.
TEST_F(Dispatch, SeparateBurstsHaveALineEach) {
  start({5, std::size_t{1} << 30, kQuiet});
  ASSERT_NO_FATAL_FAILURE(flood(50, 0));
  auto first = take_until([&](auto& got) { return got.size() + sum(drop_counts(*logs)) == 50; });
  ASSERT_EQ(drop_counts(*logs).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(flood(30, 0));
  auto second = take_until(
      [&](auto& got) { return first.size() + got.size() + sum(drop_counts(*logs)) == 80; });
  auto drops = drop_counts(*logs);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(first.size() + second.size() + drops[0] + drops[1], 80u);
}

// At cancellation nobody takes notifications any more: what waits is dropped
// with one line, not a line per message; the one already handed to the
// queue's sender still arrives, and then the queue ends. (Of the bound of
// 100, the queue's one and the forwarder's one in hand are on their way.)
TEST_F(Dispatch, WhatWaitsAtShutdownIsDroppedWithOneLine) {
  constexpr std::uint64_t kCount = 1000;
  constexpr std::size_t kBound = 100, kWaiting = kBound - 2;
  start({kBound, std::size_t{1} << 30, kQuiet});
  ASSERT_NO_FATAL_FAILURE(flood(kCount, 0));
  token.cancel();
  ASSERT_TRUE(wait_logged("Discarding "));
  EXPECT_TRUE(logged(Level::Warn, "Discarding " + std::to_string(kWaiting) +
                                      " notifications still waiting at shutdown"));
  auto drops = drop_counts(*logs);
  ASSERT_EQ(drops.size(), 1u);
  std::size_t received = 0;
  for (;;) {
    auto n = run(rt, notifications->recv());
    if (!n) break;
    ++received;
  }
  EXPECT_EQ(received + drops[0] + kWaiting, kCount);
  EXPECT_EQ(count_logged("Notification channel closed, discarding message"), 0u);
}

}  // namespace
