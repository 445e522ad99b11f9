// The produce exchange (API key 0): record batches for the partitions an SPU
// leads, answered per topic and partition with an error code and offsets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/isolation.hpp"
#include "fluvio/codec/smartmodule_invocation.hpp"
#include "fluvio/codec/type_marker.hpp"
#include "platform/backoff.hpp"

namespace fluvio::codec {

// A duration sent as int32 whole milliseconds. The range is checked at every
// version, also where the value is not written, so a request is refused the
// same way whatever version it goes out at.
struct TimeoutMillis {
  // Takes no version, in keeping with a range that holds at every version. A signed 32-bit count
  // of milliseconds ends at 2147483647, a little under 25 days.
  static Status validate(const platform::Duration& v);
  // Four bytes whatever the value, against the twelve of Codec<platform::Duration>. A timeout
  // field therefore has to name TimeoutMillis, or its wire form changes.
  static std::size_t size(const platform::Duration&, ApiVersion) { return 4; }
  static Status encode(const platform::Duration& v, Writer& w, ApiVersion ver);
  static Status decode(platform::Duration& v, Reader& r, ApiVersion ver);
  // Shows the duration itself and not the number on the wire: a timeout sent as 1500 reads 1.5s.
  static void debug(DebugOut& out, const platform::Duration& v) {
    Codec<platform::Duration>::debug(out, v);
  }
};

struct PartitionProduceData {
  static constexpr std::string_view kName = "PartitionProduceData";
  std::uint32_t partition_index = 0;
  RecordSet records;
  static constexpr auto fields() {
    using S = PartitionProduceData;
    // The tuple's order is the wire order, here and in the other fields() lists, so reordering
    // entries changes the format even though the struct still compiles.
    return std::tuple{Field<&S::partition_index>{"partition_index"}, Field<&S::records>{"records"}};
  }
  friend bool operator==(const PartitionProduceData&, const PartitionProduceData&) = default;
};

struct TopicProduceData {
  static constexpr std::string_view kName = "TopicProduceData";
  std::string name;
  std::vector<PartitionProduceData> partitions;
  TypeMarker data;
  static constexpr auto fields() {
    using S = TopicProduceData;
    // A topic "t" with no partitions takes 2 + 1 bytes for the name and 4 for the zero count, 7
    // bytes before data.
    return std::tuple{Field<&S::name>{"name"}, Field<&S::partitions>{"partitions"},
                      Field<&S::data>{"data"}};
  }
  friend bool operator==(const TopicProduceData&, const TopicProduceData&) = default;
};

// One partition's answer. The list decoder starts each element from T{}, so a field its version
// does not carry keeps the initial value given here.
struct PartitionProduceResponse {
  static constexpr std::string_view kName = "PartitionProduceResponse";
  std::uint32_t partition_index = 0;
  ErrorCode error_code;
  std::int64_t base_offset = 0;
  // Stays 0 below version 2, as log_start_offset does below version 5; at those versions a 0 means
  // the value was not sent.
  std::int64_t log_append_time_ms = 0;
  std::int64_t log_start_offset = 0;
  static constexpr auto fields() {
    using S = PartitionProduceResponse;
    // The gates only append: version 2 adds 8 bytes to the form of version 0, and version 5 adds
    // another 8.
    return std::tuple{Field<&S::partition_index>{"partition_index"},
                      Field<&S::error_code>{"error_code"}, Field<&S::base_offset>{"base_offset"},
                      Field<&S::log_append_time_ms>{"log_append_time_ms", since(2)},
                      Field<&S::log_start_offset>{"log_start_offset", since(5)}};
  }
  friend bool operator==(const PartitionProduceResponse&,
                         const PartitionProduceResponse&) = default;
};

struct TopicProduceResponse {
  static constexpr std::string_view kName = "TopicProduceResponse";
  std::string name;
  std::vector<PartitionProduceResponse> partitions;
  static constexpr auto fields() {
    using S = TopicProduceResponse;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::partitions>{"partitions"}};
  }
  friend bool operator==(const TopicProduceResponse&, const TopicProduceResponse&) = default;
};

struct ProduceResponse {
  static constexpr std::string_view kName = "ProduceResponse";
  std::vector<TopicProduceResponse> responses;
  // Follows the whole response list on the wire, so it can be read only after every topic has been
  // decoded. A version 0 answer ends with the list and leaves this 0.
  std::int32_t throttle_time_ms = 0;
  static constexpr auto fields() {
    using S = ProduceResponse;
    return std::tuple{Field<&S::responses>{"responses"},
                      Field<&S::throttle_time_ms>{"throttle_time_ms", since(1)}};
  }
  friend bool operator==(const ProduceResponse&, const ProduceResponse&) = default;
};

struct ProduceRequest {
  static constexpr std::string_view kName = "ProduceRequest";
  static constexpr std::uint16_t kApiKey = api_key::kProduce;
  static constexpr ApiVersion kMinVersion = 0;
  static constexpr ApiVersion kMaxVersion = 23;
  // Equal to kMaxVersion, which lies above the gates of the SmartModule parts: 8 for the list, 20
  // for lookback and 21 for its age.
  static constexpr ApiVersion kDefaultVersion = 23;
  using Response = ProduceResponse;

  std::optional<std::string> transactional_id;  // always absent in this system
  Isolation isolation = Isolation::ReadUncommitted;
  platform::Duration timeout;
  std::vector<TopicProduceData> topics;
  // Written from version 8 on. At version 7 even a filled list adds no bytes to the request.
  std::vector<SmartModuleInvocation> smartmodules;
  TypeMarker data;

  // A second template argument replaces the member's default codec, as for isolation and timeout.
  // With the id absent, a request at version -1 is 5 bytes however many topics it holds: one
  // presence byte and the 4-byte topic count.
  static constexpr auto fields() {
    using S = ProduceRequest;
    // The transactional id and the topic count are written at every version,
    // negative ones included; the topics' contents only from 0.
    return std::tuple{Field<&S::transactional_id>{"transactional_id", kUngated},
                      Field<&S::isolation, IsolationI16>{"isolation"},
                      Field<&S::timeout, TimeoutMillis>{"timeout"},
                      Field<&S::topics>{"topics", kUngated},
                      Field<&S::smartmodules>{"smartmodules", since(8)},
                      Field<&S::data>{"data"}};
  }
  friend bool operator==(const ProduceRequest&, const ProduceRequest&) = default;
};

// Measures the bare request at the given version, without the RequestMessage that the frame
// encoder below takes.
inline std::size_t produce_request_write_size(const ProduceRequest& r, ApiVersion ver) {
  return write_size(r, ver);
}
inline Status encode_produce_request_frame(const RequestMessage<ProduceRequest>& m,
                                           std::vector<std::uint8_t>& out) {
  return encode_request_frame(m, 0, out);
}
// The version must be the one the answer was encoded at, because the response holds no version of
// its own and the gates decide which fields are read. Reading a version 0 answer as version 1
// would look for four throttle bytes after the list that are not there.
inline Result<ProduceResponse> decode_produce_response(Reader& r, ApiVersion ver) {
  return decode_from<ProduceResponse>(r, ver);
}

}  // namespace fluvio::codec
