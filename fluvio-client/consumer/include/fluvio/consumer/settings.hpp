// What a consumer reads and how: `ConsumerSettings`, built and checked once
// by `ConsumerSettingsBuilder`, then immutable. Also the two pure rules of
// opening a partition: its absolute start offset and the stream-fetch
// version to speak.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fluvio/codec/api_versions.hpp"
#include "fluvio/codec/isolation.hpp"
#include "fluvio/codec/smartmodule_invocation.hpp"
#include "fluvio/consumer/offsets.hpp"
#include "fluvio/core/error.hpp"
#include "platform/result.hpp"

namespace fluvio::consumer {

// Where each partition starts.
//   Absolute(n):      offset n as given (raised to 0 when negative).
//   FromBeginning(n): n records after the partition's start offset.
//   FromEnd(n):       n records before its last stable offset.
struct OffsetStart {
  enum class Kind { Absolute, FromBeginning, FromEnd };
  Kind kind = Kind::FromEnd;
  std::int64_t n = 0;
  friend bool operator==(const OffsetStart&, const OffsetStart&) = default;
};

struct Offset {
  OffsetStart inner;

  static Offset absolute(std::int64_t n) { return {{OffsetStart::Kind::Absolute, n}}; }
  static Offset from_beginning(std::int64_t n) { return {{OffsetStart::Kind::FromBeginning, n}}; }
  static Offset from_end(std::int64_t n) { return {{OffsetStart::Kind::FromEnd, n}}; }

  // "Offset { inner: FromBeginning(0) }"
  std::string debug() const;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// The default of `max_bytes`: the room for one empty partition response
// (27 bytes) and its error code (2) on top of a 1048861-byte record set.
inline constexpr std::int32_t kDefaultMaxFetchBytes = 1048861 + 27 + 2;

// The text rule of FLV_CLIENT_MAX_FETCH_BYTES: an optional sign, then
// decimal digits and nothing else, within the i32 range; anything else (or
// nullptr, the variable unset) gives the default.
std::int32_t parse_max_fetch_bytes(const char* text);
// FLV_CLIENT_MAX_FETCH_BYTES by that rule, read once per process.
std::int32_t max_fetch_bytes();

struct ConsumerSettings {
  std::string topic;
  std::vector<std::uint32_t> partitions;  // empty: every partition of the topic
  std::optional<std::string> consumer_id;
  Offset offset_start;
  OffsetCommitMode offset_strategy = OffsetCommitMode::None;
  std::chrono::nanoseconds flush_period = std::chrono::seconds(10);
  bool stop_at_end = false;
  std::int32_t max_bytes = kDefaultMaxFetchBytes;
  codec::Isolation isolation = codec::Isolation::ReadUncommitted;
  std::vector<codec::SmartModuleInvocation> smartmodules;
};

class ConsumerSettingsBuilder {
 public:
  ConsumerSettingsBuilder& topic(std::string v);
  ConsumerSettingsBuilder& partitions(std::vector<std::uint32_t> v);
  ConsumerSettingsBuilder& consumer_id(std::string v);
  ConsumerSettingsBuilder& offset_start(Offset v);
  ConsumerSettingsBuilder& offset_strategy(OffsetCommitMode v);
  ConsumerSettingsBuilder& flush_period(std::chrono::nanoseconds v);
  ConsumerSettingsBuilder& stop_at_end(bool v);
  ConsumerSettingsBuilder& max_bytes(std::int32_t v);
  ConsumerSettingsBuilder& isolation(codec::Isolation v);
  ConsumerSettingsBuilder& smartmodules(std::vector<codec::SmartModuleInvocation> v);

  // Fails with "Missing required config option: topic" without a topic, and
  // with "Consumer id is required when using offset strategy" for Manual or
  // Auto without a consumer id. An unset start is FromEnd(0) (records that
  // arrive from now on) and an unset strategy None.
  // Both are the client error ConsumerConfig ("Consumer config error: ...").
  core::ClientResult<ConsumerSettings> build() const;

 private:
  std::optional<std::string> topic_;
  ConsumerSettings s_;
  bool max_bytes_set_ = false;
};

// The absolute start offset from the partition's start and last stable
// offsets. FromBeginning and FromEnd are clamped to [start, last]; when the
// peer reports start above last there is no such range and the result is
// start. Then a negative result is raised to 0. Peer values cannot overflow
// it: the sums saturate.
std::int64_t resolve_start_offset(const OffsetStart& start_kind, std::int64_t start,
                                  std::int64_t last);

// last - start_absolute, saturating: the records of the partition at open.
std::int64_t record_count(std::int64_t last, std::int64_t start_absolute);

// The stream-fetch version to use with a peer: the first entry for the
// stream-fetch key that overlaps 22..23 gives min(its max, 23); none: 17.
std::int16_t stream_fetch_version(const codec::Versions& versions);

}  // namespace fluvio::consumer
