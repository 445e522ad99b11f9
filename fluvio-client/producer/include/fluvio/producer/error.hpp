// The producer's errors, the delivery guarantee, and the error of building
// producer settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fluvio/codec/error_code.hpp"
#include "fluvio/transport/retry.hpp"

namespace fluvio::producer {

using transport::BackoffKind;
using transport::RetryDelays;
using transport::RetryPolicy;

class ProducerError {
 public:
  // In declaration order.
  enum class Kind {
    RecordTooLarge,
    SendRecordMetadata,
    GetRecordMetadata,
    PartitionNotFound,
    Internal,
    SpuErrorCode,
    InvalidConfiguration,
    ProduceRequestRetryTimeout,
    BatchQueueWaitTimeout,
  };

  static ProducerError record_too_large(std::uint64_t size, std::uint64_t max) {
    ProducerError e(Kind::RecordTooLarge);
    e.a_ = size;
    e.b_ = max;
    return e;
  }
  static ProducerError send_record_metadata() { return ProducerError(Kind::SendRecordMetadata); }
  // `received`: whether a receive error is carried (shown as Some(RecvError)).
  static ProducerError get_record_metadata(bool received) {
    ProducerError e(Kind::GetRecordMetadata);
    e.a_ = received ? 1 : 0;
    return e;
  }
  static ProducerError partition_not_found(std::uint32_t id) {
    ProducerError e(Kind::PartitionNotFound);
    e.a_ = id;
    return e;
  }
  static ProducerError internal(std::string text) {
    ProducerError e(Kind::Internal);
    e.payload_ = std::move(text);
    return e;
  }
  static ProducerError spu_error_code(codec::ErrorCode code) {
    ProducerError e(Kind::SpuErrorCode);
    e.payload_ = std::move(code);
    return e;
  }
  static ProducerError invalid_configuration(std::string text) {
    ProducerError e(Kind::InvalidConfiguration);
    e.payload_ = std::move(text);
    return e;
  }
  static ProducerError produce_request_retry_timeout() {
    return ProducerError(Kind::ProduceRequestRetryTimeout);
  }
  static ProducerError batch_queue_wait_timeout() {
    return ProducerError(Kind::BatchQueueWaitTimeout);
  }

  Kind kind() const { return kind_; }
  // RecordTooLarge: the estimated size and the maximum; PartitionNotFound:
  // the id in size().
  std::uint64_t size() const { return a_; }
  std::uint64_t max_size() const { return b_; }
  // Internal and InvalidConfiguration.
  const std::string& text() const;
  // SpuErrorCode.
  const codec::ErrorCode* error_code() const { return std::get_if<codec::ErrorCode>(&payload_); }

  // "record size (1048577 bytes), exceeded maximum request size (1048576 bytes)", ...
  std::string display() const;
  // RecordTooLarge(1048577, 1048576), Internal("..."), BatchQueueWaitTimeout, ...
  std::string debug() const;

  friend bool operator==(const ProducerError&, const ProducerError&) = default;

 private:
  explicit ProducerError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t a_ = 0, b_ = 0;
  std::variant<std::monostate, std::string, codec::ErrorCode> payload_;
};

// AtMostOnce: one attempt per produce request; AtLeastOnce: retried with
// the delays of its policy, within the policy's time limit.
struct AtMostOnce {
  friend bool operator==(const AtMostOnce&, const AtMostOnce&) = default;
};
using DeliverySemantic = std::variant<AtMostOnce, RetryPolicy>;

// "AtMostOnce" or "AtLeastOnce(RetryPolicy { ... })".
std::string delivery_semantic_debug(const DeliverySemantic& d);

class ProducerConfigBuildError {
 public:
  enum class Kind { UninitializedField, ValidationError };
  static ProducerConfigBuildError uninitialized_field(std::string name) {
    return {Kind::UninitializedField, std::move(name)};
  }
  static ProducerConfigBuildError validation_error(std::string text) {
    return {Kind::ValidationError, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "`name` must be initialized", or the validation text.
  std::string display() const;
  // UninitializedField("name"), ValidationError("text").
  std::string debug() const;

 private:
  ProducerConfigBuildError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace fluvio::producer
