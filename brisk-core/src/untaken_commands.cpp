/*
 * Turns the outcome of forwarded commands into a commit limit per partition. add queues the
 * receiving end of a slot and hands out the sending end; prune and settle take outcomes from the
 * front and count the dropped ones through note_unsent. All three then call apply_limits, which
 * tells the stream only about limits that changed.
 */
#include "untaken_commands.hpp"

#include <algorithm>
#include <variant>

#include "platform/select.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_bridge::CommandTaken;

platform::OneShotSender<CommandTaken> UntakenCommands::add(
    const brisk_fluvio::CommandRecord& record) {
  auto slot = platform::oneshot<CommandTaken>();
  entries_.push_back(Entry{record.partition, record.offset, std::move(slot.second)});
  apply_limits();
  return std::move(slot.first);
}

void UntakenCommands::prune() {
  while (!entries_.empty()) {
    auto& front = entries_.front();
    auto state = front.taken.select_branch().try_take();
    if (!state) break;  // still queued
    // Dropped unsent: that record and everything after it in its partition
    // stay uncommitted.
    if (!*state) note_unsent(front);
    entries_.pop_front();
  }
  apply_limits();
}

asio::awaitable<std::size_t> UntakenCommands::settle(Clock::time_point deadline) {
  while (!entries_.empty()) {
    auto& front = entries_.front();
    enum Won : std::size_t { kTaken, kDeadline };  // the select's branches, in order
    // The deadline is a fixed point in time, so it bounds the wait for the whole queue, not for
    // one entry.
    auto r = co_await platform::select(front.taken, platform::deadline(deadline));
    if (r.index() == kDeadline || !std::get<kTaken>(r)) note_unsent(front);
    entries_.pop_front();
  }
  apply_limits();
  co_return unsent_;
}

void UntakenCommands::note_unsent(const Entry& e) {
  ++unsent_;
  auto [it, added] = first_unsent_.emplace(e.partition, e.offset);
  if (!added) it->second = std::min(it->second, e.offset);
}

// Per partition: up to the record before its first command not taken.
void UntakenCommands::apply_limits() {
  std::map<std::uint32_t, std::int64_t> first = first_unsent_;
  // emplace leaves an existing key alone, so a dropped command's offset wins over queued ones, and
  // the oldest queued one over later ones. With 11 and 12 queued, first is 11 and the limit 10.
  for (const auto& e : entries_) first.emplace(e.partition, e.offset);
  for (auto& [partition, limit] : applied_) {
    if (!first.count(partition) && limit) {
      limit.reset();
      stream_.limit_commits(partition, std::nullopt);
    }
  }
  for (const auto& [partition, offset] : first) {
    // A new partition starts as nullopt, which equals no number, so its first limit is sent.
    auto& limit = applied_[partition];
    if (limit == offset - 1) continue;
    limit = offset - 1;
    stream_.limit_commits(partition, limit);
  }
}

}  // namespace brisk_core
