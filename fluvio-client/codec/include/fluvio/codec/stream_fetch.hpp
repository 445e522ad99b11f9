// The stream fetch (API key 1003): one request opens a stream of responses,
// each carrying the next record batches of one partition.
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

namespace fluvio::codec {

// Two fixed 64-bit integers without version marks, so the layout does not depend on the version.
// decode_aborted_transactions relies on that.
struct AbortedTransaction {
  static constexpr std::string_view kName = "AbortedTransaction";
  std::int64_t producer_id = 0;
  std::int64_t first_offset = 0;
  static constexpr auto fields() {
    using S = AbortedTransaction;
    return std::tuple{Field<&S::producer_id>{"producer_id"},
                      Field<&S::first_offset>{"first_offset"}};
  }
  friend bool operator==(const AbortedTransaction&, const AbortedTransaction&) = default;
};

struct FetchablePartitionResponse {
  static constexpr std::string_view kName = "FetchablePartitionResponse";
  std::uint32_t partition_index = 0;
  ErrorCode error_code;
  std::int64_t high_watermark = 0;
  // Sent from version 11 on. Below that a fresh response keeps 0, which must not be taken for an
  // offset sent by the server.
  std::int64_t next_filter_offset = 0;
  std::int64_t log_start_offset = 0;
  // No list and an empty list are different values, and operator== tells them apart.
  std::optional<std::vector<AbortedTransaction>> aborted;
  // Last on the wire, so a damaged batch that the record set drops cannot
  // shift a later field.
  RecordSet records;
  // Reading with the wrong version breaks more than one field. If a version 11 response were read
  // as version 10, the 8 bytes of next_filter_offset would be taken for log_start_offset, and
  // everything after them would be misplaced.
  static constexpr auto fields() {
    using S = FetchablePartitionResponse;
    return std::tuple{Field<&S::partition_index>{"partition_index"},
                      Field<&S::error_code>{"error_code"},
                      Field<&S::high_watermark>{"high_watermark"},
                      Field<&S::next_filter_offset>{"next_filter_offset", since(11)},
                      Field<&S::log_start_offset>{"log_start_offset"},
                      Field<&S::aborted>{"aborted"},
                      Field<&S::records>{"records"}};
  }
  friend bool operator==(const FetchablePartitionResponse&,
                         const FetchablePartitionResponse&) = default;
};

// Names the topic once and holds exactly one partition, so a response never mixes partitions. The
// version reaches the nested partition unchanged, since the fields at this level have no version
// marks.
struct StreamFetchResponse {
  static constexpr std::string_view kName = "StreamFetchResponse";
  std::string topic;
  std::uint32_t stream_id = 0;  // the SPU's id of the stream
  FetchablePartitionResponse partition;
  static constexpr auto fields() {
    using S = StreamFetchResponse;
    return std::tuple{Field<&S::topic>{"topic"}, Field<&S::stream_id>{"stream_id"},
                      Field<&S::partition>{"partition"}};
  }
  friend bool operator==(const StreamFetchResponse&, const StreamFetchResponse&) = default;
};

// Carries several generations of SmartModule fields side by side, and the version decides which
// are written. At the default version 23 the smartmodules list and consumer_id go out, while
// legacy_wasm, smartmodule and derivedstream do not.
struct StreamFetchRequest {
  static constexpr std::string_view kName = "StreamFetchRequest";
  static constexpr std::uint16_t kApiKey = api_key::kStreamFetch;
  // The consumer always picks the version itself.
  static constexpr ApiVersion kDefaultVersion = 23;
  using Response = StreamFetchResponse;

  std::string topic;
  std::uint32_t partition = 0;
  std::int64_t fetch_offset = 0;
  std::int32_t max_bytes = 0;
  Isolation isolation = Isolation::ReadUncommitted;
  std::vector<std::uint8_t> legacy_wasm;  // the oldest SmartModule form; always empty
  // Has no effect at the default version: a caller who sets it and sends at 23 gets a request
  // without it. There the invocation belongs in smartmodules.
  std::optional<SmartModuleInvocation> smartmodule;
  std::optional<DerivedStreamInvocation> derivedstream;
  std::vector<SmartModuleInvocation> smartmodules;
  // Needs version 23; at 22 it is left out of the bytes although the struct still holds it.
  std::optional<std::string> consumer_id;
  TypeMarker data;

  static constexpr auto fields() {
    using S = StreamFetchRequest;
    return std::tuple{Field<&S::topic>{"topic"},
                      Field<&S::partition>{"partition"},
                      Field<&S::fetch_offset>{"fetch_offset"},
                      Field<&S::max_bytes>{"max_bytes"},
                      Field<&S::isolation>{"isolation"},
                      Field<&S::legacy_wasm>{"legacy_wasm", between(11, 18), kHidden},
                      Field<&S::smartmodule>{"smartmodule", between(16, 18)},
                      Field<&S::derivedstream>{"derivedstream", between(16, 18)},
                      Field<&S::smartmodules>{"smartmodules", since(18)},
                      Field<&S::consumer_id>{"consumer_id", since(23)},
                      Field<&S::data>{"data"}};
  }
  friend bool operator==(const StreamFetchRequest&, const StreamFetchRequest&) = default;
};

// The result holds for this version alone. At 23 it counts consumer_id, at 22 it does not, so the
// same version must be used when encoding.
inline std::size_t stream_fetch_request_write_size(const StreamFetchRequest& r, ApiVersion ver) {
  return write_size(r, ver);
}
// Pass the version the request was sent with, because the partition's layout changes at 11.
inline Result<StreamFetchResponse> decode_stream_fetch_response(Reader& r, ApiVersion ver) {
  return decode_from<StreamFetchResponse>(r, ver);
}
// Version 0 is enough because no field of AbortedTransaction is version dependent. A field added
// there with since(1) would be skipped by this call.
inline Result<std::optional<std::vector<AbortedTransaction>>> decode_aborted_transactions(
    Reader& r) {
  return decode_from<std::optional<std::vector<AbortedTransaction>>>(r, 0);
}

// The encoded size of a partition response, without the version-11 field:
// 27 for a new value. The consumer adds it to its default fetch size.
std::size_t default_fetch_partition_response_size(const FetchablePartitionResponse& v);

}  // namespace fluvio::codec
