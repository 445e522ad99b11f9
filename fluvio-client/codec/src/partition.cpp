/*
 * Renders partition keys as text and splits an object's name, written as topic, dash and number,
 * back into a key.
 */
#include "fluvio/codec/partition.hpp"

#include <fmt/format.h>

namespace fluvio::codec {

std::string PartitionKey::display() const { return fmt::format("({},{})", topic, partition); }

std::string PartitionKey::debug() const {
  DebugOut out;
  out.record("PartitionKey")
      .field("topic", [&](DebugOut& o) { debug_to(o, topic); })
      .field("partition", [&](DebugOut& o) { debug_to(o, partition); })
      .finish();
  return out.take();
}

namespace {

// An optional '+', then one or more decimal digits, at most 4294967295. Done
// by hand: the library conversions accept blanks and signs and read 64 bits.
std::optional<std::uint32_t> parse_partition_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Before this step n is at most 4294967295, so the 64-bit product can't overflow, and the test
    // below stops at the first digit that goes too far.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Result<PartitionEntry> partition_key_from_name(PartitionObject object) {
  const std::string& name = object.name;
  // The last dash is the separator because a topic may contain dashes itself: "my-topic-3" gives
  // topic "my-topic" and partition 3, while "topic-" has no digits and fails.
  const auto dash = name.rfind('-');
  std::optional<std::uint32_t> number;
  if (dash != std::string::npos)
    number = parse_partition_number(std::string_view(name).substr(dash + 1));
  if (!number) {
    return invalid_data("problem converting: invalid partition syntax: " + name);
  }
  return PartitionEntry{PartitionKey{name.substr(0, dash), *number}, std::move(object.spec),
                        std::move(object.status)};
}

}  // namespace fluvio::codec
