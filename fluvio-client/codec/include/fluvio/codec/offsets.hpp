// The three offset exchanges with a partition's SPU: fetching the start and
// last stable offsets of partitions (API key 1002), reporting how far a fetch
// stream has been consumed (1005), and committing a fetch stream's consumer
// offset (1006).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/error_code.hpp"

namespace fluvio::codec {

// ---- fetch offsets ----------------------------------------------------------

struct FetchOffsetPartition {
  // Together with fields(), this name makes the struct satisfy Described, which selects the
  // generic Codec<T>. It is also the record name in the debug form and does not go on the wire.
  static constexpr std::string_view kName = "FetchOffsetPartition";
  std::uint32_t partition_index = 0;
  // A new member needs an entry here as well. Without one it still compiles and takes part in
  // operator==, but is neither sized, encoded, decoded nor shown in debug output.
  static constexpr auto fields() {
    return std::tuple{Field<&FetchOffsetPartition::partition_index>{"partition_index"}};
  }
  friend bool operator==(const FetchOffsetPartition&, const FetchOffsetPartition&) = default;
};

struct FetchOffsetTopic {
  static constexpr std::string_view kName = "FetchOffsetTopic";
  std::string name;
  std::vector<FetchOffsetPartition> partitions;
  // The order of this tuple is the wire order, since the codec folds over it from left to right.
  // Reordering entries changes the protocol even if the members stay put.
  static constexpr auto fields() {
    using S = FetchOffsetTopic;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::partitions>{"partitions"}};
  }
  friend bool operator==(const FetchOffsetTopic&, const FetchOffsetTopic&) = default;
};

struct FetchOffsetPartitionResponse {
  static constexpr std::string_view kName = "FetchOffsetPartitionResponse";
  // Each partition reports its own outcome, so a response that decodes without a Status error can
  // still hold failed entries. The default is None, which makes an untouched entry look like a
  // success.
  ErrorCode error_code;
  std::uint32_t partition_index = 0;
  std::int64_t start_offset = 0;
  std::int64_t last_stable_offset = 0;
  // The error code goes first and may carry a payload, so the three numbers after it have no fixed
  // position. If it fails to decode, the fold stops there and they keep their earlier values.
  static constexpr auto fields() {
    using S = FetchOffsetPartitionResponse;
    return std::tuple{Field<&S::error_code>{"error_code"},
                      Field<&S::partition_index>{"partition_index"},
                      Field<&S::start_offset>{"start_offset"},
                      Field<&S::last_stable_offset>{"last_stable_offset"}};
  }
  friend bool operator==(const FetchOffsetPartitionResponse&,
                         const FetchOffsetPartitionResponse&) = default;
};

// "error: None, partition: 0, start: 10, last: 42" (the error code in its
// debug form), as the consumer's log lines show an entry.
std::string fetch_offset_partition_response_display(const FetchOffsetPartitionResponse& v);

struct FetchOffsetTopicResponse {
  static constexpr std::string_view kName = "FetchOffsetTopicResponse";
  std::string name;
  std::vector<FetchOffsetPartitionResponse> partitions;
  static constexpr auto fields() {
    using S = FetchOffsetTopicResponse;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::partitions>{"partitions"}};
  }
  friend bool operator==(const FetchOffsetTopicResponse&,
                         const FetchOffsetTopicResponse&) = default;
};

struct FetchOffsetsResponse {
  static constexpr std::string_view kName = "FetchOffsetsResponse";
  std::vector<FetchOffsetTopicResponse> topics;
  // Decoding and sizing work with the codecs declared here, but encoding a response reaches
  // ErrorCode and so needs ReverseCodec<ErrorCode> to be defined where it is instantiated.
  static constexpr auto fields() {
    return std::tuple{Field<&FetchOffsetsResponse::topics>{"topics"}};
  }
  friend bool operator==(const FetchOffsetsResponse&, const FetchOffsetsResponse&) = default;
};

struct FetchOffsetsRequest {
  static constexpr std::string_view kName = "FetchOffsetsRequest";
  static constexpr std::uint16_t kApiKey = api_key::kFetchOffsets;
  // Both supported versions carry topics; they differ only in whether consumer_id is on the wire.
  static constexpr ApiVersion kMinVersion = 22;
  static constexpr ApiVersion kMaxVersion = 23;
  static constexpr ApiVersion kDefaultVersion = 23;
  using Response = FetchOffsetsResponse;

  std::vector<FetchOffsetTopic> topics;
  // Below version 23 a set value is dropped without an error, and decoding leaves the member as it
  // was, which is nullopt in a fresh request.
  std::optional<std::string> consumer_id;
  // At version 22 the gate test for consumer_id is 23 <= 22, which fails, so it adds 0 to the size
  // and writes no bytes. At 23 even an empty optional is passed to its codec. The gated field
  // comes last, so the bytes of topics start at the same place in both versions.
  static constexpr auto fields() {
    using S = FetchOffsetsRequest;
    return std::tuple{Field<&S::topics>{"topics"},
                      Field<&S::consumer_id>{"consumer_id", since(23)}};
  }
  // The comparison knows no versions: a request with consumer_id set, encoded and decoded again at
  // version 22, comes back unequal.
  friend bool operator==(const FetchOffsetsRequest&, const FetchOffsetsRequest&) = default;
};

// ---- update offsets ---------------------------------------------------------

struct OffsetUpdate {
  static constexpr std::string_view kName = "OffsetUpdate";
  std::int64_t offset = 0;       // the consumed offset
  std::uint32_t session_id = 0;  // the fetch stream on the SPU
  // The offset precedes the session here, while OffsetUpdateStatus puts the session first; the two
  // layouts are not interchangeable.
  static constexpr auto fields() {
    using S = OffsetUpdate;
    return std::tuple{Field<&S::offset>{"offset"}, Field<&S::session_id>{"session_id"}};
  }
  friend bool operator==(const OffsetUpdate&, const OffsetUpdate&) = default;
};

struct OffsetUpdateStatus {
  static constexpr std::string_view kName = "OffsetUpdateStatus";
  // Ties a status to the update that carried the same session_id; decoding does not check that the
  // statuses match the updates sent.
  std::uint32_t session_id = 0;
  ErrorCode error;
  static constexpr auto fields() {
    using S = OffsetUpdateStatus;
    return std::tuple{Field<&S::session_id>{"session_id"}, Field<&S::error>{"error"}};
  }
  friend bool operator==(const OffsetUpdateStatus&, const OffsetUpdateStatus&) = default;
};

struct UpdateOffsetsResponse {
  static constexpr std::string_view kName = "UpdateOffsetsResponse";
  std::vector<OffsetUpdateStatus> status;
  static constexpr auto fields() {
    return std::tuple{Field<&UpdateOffsetsResponse::status>{"status"}};
  }
  friend bool operator==(const UpdateOffsetsResponse&, const UpdateOffsetsResponse&) = default;
};

struct UpdateOffsetsRequest {
  static constexpr std::string_view kName = "UpdateOffsetsRequest";
  static constexpr std::uint16_t kApiKey = api_key::kUpdateOffsets;
  // Version 0 is the only one, and it still carries every field because the default gate starts at
  // 0. A negative version would write nothing.
  static constexpr ApiVersion kMinVersion = 0;
  static constexpr ApiVersion kMaxVersion = 0;
  static constexpr ApiVersion kDefaultVersion = 0;
  using Response = UpdateOffsetsResponse;

  std::vector<OffsetUpdate> offsets;
  static constexpr auto fields() {
    return std::tuple{Field<&UpdateOffsetsRequest::offsets>{"offsets"}};
  }
  friend bool operator==(const UpdateOffsetsRequest&, const UpdateOffsetsRequest&) = default;
};

// ---- update consumer offset -------------------------------------------------

struct UpdateConsumerOffsetResponse {
  static constexpr std::string_view kName = "UpdateConsumerOffsetResponse";
  std::int64_t offset = 0;
  // Tells whether the commit succeeded; a successful decode only means that the bytes were well
  // formed.
  ErrorCode error_code;
  static constexpr auto fields() {
    using S = UpdateConsumerOffsetResponse;
    return std::tuple{Field<&S::offset>{"offset"}, Field<&S::error_code>{"error_code"}};
  }
  friend bool operator==(const UpdateConsumerOffsetResponse&,
                         const UpdateConsumerOffsetResponse&) = default;
};

struct UpdateConsumerOffsetRequest {
  static constexpr std::string_view kName = "UpdateConsumerOffsetRequest";
  static constexpr std::uint16_t kApiKey = api_key::kUpdateConsumerOffset;
  static constexpr ApiVersion kMinVersion = 22;
  static constexpr ApiVersion kMaxVersion = 23;
  static constexpr ApiVersion kDefaultVersion = 23;
  using Response = UpdateConsumerOffsetResponse;

  std::int64_t offset = 0;  // the offset to commit
  // The request names no topic, partition or consumer, so this id alone says which stream the
  // offset belongs to.
  std::uint32_t session_id = 0;
  static constexpr auto fields() {
    using S = UpdateConsumerOffsetRequest;
    return std::tuple{Field<&S::offset>{"offset"}, Field<&S::session_id>{"session_id"}};
  }
  friend bool operator==(const UpdateConsumerOffsetRequest&,
                         const UpdateConsumerOffsetRequest&) = default;
};

// Pass the version that the request will be encoded with: a size taken at 23 includes consumer_id,
// one taken at 22 does not.
inline std::size_t fetch_offsets_request_write_size(const FetchOffsetsRequest& r, ApiVersion ver) {
  return write_size(r, ver);
}
// The Result's error covers malformed or truncated bytes only. Errors reported by the cluster
// arrive as values in each partition's error_code and have to be checked separately.
inline Result<FetchOffsetsResponse> decode_fetch_offsets_response(Reader& r, ApiVersion ver) {
  return decode_from<FetchOffsetsResponse>(r, ver);
}
inline Result<UpdateOffsetsResponse> decode_update_offsets_response(Reader& r, ApiVersion ver) {
  return decode_from<UpdateOffsetsResponse>(r, ver);
}
inline Result<UpdateConsumerOffsetResponse> decode_update_consumer_offset_response(Reader& r,
                                                                                   ApiVersion ver) {
  return decode_from<UpdateConsumerOffsetResponse>(r, ver);
}

}  // namespace fluvio::codec
