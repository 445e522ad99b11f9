// UntakenCommands: the commit gate of the command loop. It keeps the commands
// handed to the energy-server loop whose text the energy-server client's
// writer has not taken yet, oldest first, and sets the limit they put on the
// consumer's offset commits: no commit goes past a command that has not gone
// on to the energy server.
//
// Per partition the limit is the offset before its first command still
// waiting or dropped unsent, and no limit once it has none. A command dropped
// unsent (its slot closed without a value) keeps its partition's limit below
// it for good: left uncommitted, it and everything after it in its partition
// are consumed again at the next start instead of being lost.
//
// Threads: one task (the command loop's) uses it; not shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "brisk_bridge/bridge.hpp"
#include "brisk_fluvio/cluster_link.hpp"
#include "platform/oneshot.hpp"

namespace brisk_core {

class UntakenCommands {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UntakenCommands(brisk_fluvio::CommandStream& stream) : stream_(stream) {}

  // The slot that goes along with the command of this record.
  platform::OneShotSender<brisk_bridge::CommandTaken> add(
      const brisk_fluvio::CommandRecord& record);

  // Forgets the commands taken since, oldest first up to the first still
  // waiting, and raises the limits accordingly.
  void prune();

  // At shutdown: waits (until `deadline`) for the outcome of each command
  // still outstanding, sets the final limits and returns how many commands
  // were never taken. The decision comes quickly as a rule: the
  // energy-server loop takes nothing once the token is cancelled, the
  // writer takes no text after it, and their queues go with them. Only a
  // client waiting to reconnect keeps its queue until the deadline.
  boost::asio::awaitable<std::size_t> settle(Clock::time_point deadline);

 private:
  struct Entry {
    std::uint32_t partition;
    std::int64_t offset;
    platform::OneShotReceiver<brisk_bridge::CommandTaken> taken;
  };

  void note_unsent(const Entry& e);
  void apply_limits();

  brisk_fluvio::CommandStream& stream_;
  std::deque<Entry> entries_;
  std::map<std::uint32_t, std::int64_t> first_unsent_;
  std::map<std::uint32_t, std::optional<std::int64_t>> applied_;
  std::size_t unsent_ = 0;
};

}  // namespace brisk_core
