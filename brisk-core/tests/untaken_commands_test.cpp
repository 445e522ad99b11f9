// The commit gate: which commit limits it asks the stream for, call by call,
// as commands are added, taken (in any order), dropped unsent and settled at
// shutdown, over several partitions.
#include "untaken_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

using namespace std::chrono_literals;
using brisk_bridge::CommandTaken;
using brisk_core::UntakenCommands;

// A namespace of its own: a unity build compiles this file with the others.
namespace brisk_core::untaken_test {
namespace {

struct Limit {
  std::uint32_t partition;
  std::optional<std::int64_t> last;
  bool operator==(const Limit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Limit& l) {
  return os << "p" << l.partition << "<=" << (l.last ? std::to_string(*l.last) : "any");
}

// Records the limits asked for; takes no records.
class LimitLog : public brisk_fluvio::CommandStream {
 public:
  std::optional<brisk_fluvio::CommandItem> try_take() override { return std::nullopt; }
  bool watch(const platform::WaiterPtr&, const boost::asio::any_io_executor&) override {
    return false;
  }
  void unwatch(const platform::WaiterPtr&) override {}
  boost::asio::awaitable<void> close() override { co_return; }
  void limit_commits(std::uint32_t partition, std::optional<std::int64_t> last) override {
    asked.push_back({partition, last});
  }
  std::vector<Limit> take() { return std::exchange(asked, {}); }

  std::vector<Limit> asked;
};

// One step of a case, and the limits it must ask for (exactly, in order).
struct Step {
  enum Op { Add, Take, Drop, Prune, Settle } op;
  std::uint32_t partition = 0;  // Add
  std::int64_t offset = 0;      // Add
  std::size_t command = 0;      // Take, Drop: the command's number, in the order added
  std::vector<Limit> asks;
  std::size_t unsent = 0;  // Settle
};

Step add(std::uint32_t p, std::int64_t o, std::vector<Limit> asks = {}) {
  return {Step::Add, p, o, 0, std::move(asks)};
}
Step take(std::size_t n) { return {Step::Take, 0, 0, n, {}}; }
Step drop(std::size_t n) { return {Step::Drop, 0, 0, n, {}}; }
Step prune(std::vector<Limit> asks = {}) { return {Step::Prune, 0, 0, 0, std::move(asks)}; }
// Settles with every command still waiting dropped unsent first, as the
// energy-server loop's queues go at shutdown.
Step settle(std::size_t unsent, std::vector<Limit> asks = {}) {
  return {Step::Settle, 0, 0, 0, std::move(asks), unsent};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::optional<std::int64_t> kFree = std::nullopt;

const Case kCases[] = {
    {"InOrderOnOnePartitionFromOffsetZero",
     {add(0, 0, {{0, -1}}), add(0, 1), take(0), prune({{0, 0}}), take(1), prune({{0, kFree}}),
      add(0, 2, {{0, 1}}), take(2), prune({{0, kFree}}), settle(0)}},
    {"TakenOutOfOrderWaitsForTheOldest",
     {add(0, 10, {{0, 9}}), add(1, 3, {{1, 2}}), add(0, 11), take(1), take(2),
      // The oldest still waits: nothing is forgotten behind it.
      prune(), take(0), prune({{0, kFree}, {1, kFree}})}},
    {"EachPartitionFreedOnItsOwn",
     {add(2, 7, {{2, 6}}), add(5, 1, {{5, 0}}), take(0), prune({{2, kFree}}), add(2, 8, {{2, 7}}),
      take(1), prune({{5, kFree}}), take(2), prune({{2, kFree}})}},
    {"DroppedUnsentHoldsItsPartitionForGood",
     {add(0, 5, {{0, 4}}), add(1, 9, {{1, 8}}), drop(0), prune(), add(0, 6), take(1), take(2),
      prune({{1, kFree}}), add(0, 7), take(3), prune(), add(1, 10, {{1, 9}}), drop(4), prune(),
      settle(2)}},
    {"DroppedLaterThenEarlierKeepsTheEarlier",
     {add(0, 3, {{0, 2}}), add(0, 4), take(0), drop(1), prune({{0, 3}}), add(0, 5), drop(2),
      prune(), settle(2)}},
    {"UnsentAtShutdownOnSeveralPartitions",
     {add(0, 1, {{0, 0}}), add(1, 1, {{1, 0}}), add(0, 2), add(2, 4, {{2, 3}}), take(0), drop(1),
      // (0,2) and (2,4) still wait and go unsent: partition 0 may commit its
      // first record, the others nothing new.
      settle(3, {{0, 1}})}},
    {"AllTakenAtShutdownLiftsEveryLimit",
     {add(3, 100, {{3, 99}}), add(4, 0, {{4, -1}}), take(1), take(0),
      settle(0, {{3, kFree}, {4, kFree}})}},
};

class Gate : public ::testing::TestWithParam<Case> {};

TEST_P(Gate, AsksForTheseLimits) {
  platform::Runtime rt(1, 1);
  rt.start();
  LimitLog stream;
  UntakenCommands gate(stream);
  std::vector<std::optional<platform::OneShotSender<CommandTaken>>> slots;
  int n = 0;
  for (const auto& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (s.op) {
      case Step::Add: slots.emplace_back(gate.add({"{}", s.partition, s.offset})); break;
      case Step::Take: ASSERT_TRUE(slots.at(s.command)->send(CommandTaken{})); break;
      case Step::Drop: slots.at(s.command).reset(); break;
      case Step::Prune: gate.prune(); break;
      case Step::Settle: {
        slots.clear();
        auto settling = gate.settle(UntakenCommands::Clock::now() + 60s);
        EXPECT_EQ(rt.block_on(std::move(settling)), s.unsent);
        break;
      }
    }
    EXPECT_EQ(stream.take(), s.asks);
  }
  rt.stop();
  rt.join();
}

INSTANTIATE_TEST_SUITE_P(Commands, Gate, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command whose slot stays open past the deadline counts as unsent, and
// its partition stays limited below it.
TEST(GateSettle, CommandStillQueuedAtTheDeadlineIsUnsent) {
  platform::Runtime rt(1, 1);
  rt.start();
  LimitLog stream;
  UntakenCommands gate(stream);
  auto taken = gate.add({"{}", 0, 8});
  auto waiting = gate.add({"{}", 1, 2});
  ASSERT_TRUE(taken.send(CommandTaken{}));
  EXPECT_EQ(stream.take(), (std::vector<Limit>{{0, 7}, {1, 1}}));
  auto settling = gate.settle(UntakenCommands::Clock::now() + 200ms);
  EXPECT_EQ(rt.block_on(std::move(settling)), 1u);
  EXPECT_EQ(stream.take(), (std::vector<Limit>{{0, kFree}}));
  EXPECT_TRUE(waiting.is_closed());
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace brisk_core::untaken_test
