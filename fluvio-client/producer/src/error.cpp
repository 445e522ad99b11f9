/*
 * Turns producer errors, configuration build errors and the delivery setting into text. Each error
 * has two forms: display() gives a readable sentence, debug() names the variant with its contents.
 * Both switch on the kind, which also decides how the shared number and payload fields are read,
 * so a new kind needs a case in both.
 */
#include "fluvio/producer/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace fluvio::producer {

const std::string& ProducerError::text() const {
  // Static because a reference is returned: it must outlive the call when the payload holds no
  // string.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string ProducerError::display() const {
  switch (kind_) {
    case Kind::RecordTooLarge:
      return fmt::format("record size ({} bytes), exceeded maximum request size ({} bytes)", a_,
                         b_);
    case Kind::SendRecordMetadata:
      return "failed to send record metadata: sending into a closed channel";
    case Kind::GetRecordMetadata: return "failed to get record metadata";
    case Kind::PartitionNotFound: return fmt::format("partition: {} not found", a_);
    case Kind::Internal: return "Internal error: " + text();
    case Kind::SpuErrorCode:
      // std::get throws std::bad_variant_access unless the payload holds an ErrorCode, so this
      // kind must be built with one.
      return "Producer received an error code: " + std::get<codec::ErrorCode>(payload_).display();
    case Kind::InvalidConfiguration: return "Invalid configuration in producer: " + text();
    case Kind::ProduceRequestRetryTimeout: return "the produce request retry timeout limit reached";
    case Kind::BatchQueueWaitTimeout: return "the batch enqueue timeout limit reached";
  }
  // Reached only by a value outside the listed kinds.
  return {};
}

std::string ProducerError::debug() const {
  switch (kind_) {
    case Kind::RecordTooLarge: return fmt::format("RecordTooLarge({}, {})", a_, b_);
    case Kind::SendRecordMetadata: return "SendRecordMetadata(SendError(..))";
    case Kind::GetRecordMetadata:
      // Here a_ is a flag, not a size or partition number: nonzero prints Some(RecvError), 0
      // prints None.
      return a_ ? "GetRecordMetadata(Some(RecvError))" : "GetRecordMetadata(None)";
    case Kind::PartitionNotFound: return fmt::format("PartitionNotFound({})", a_);
    case Kind::Internal: return "Internal(" + platform::debug_str(text()) + ")";
    case Kind::SpuErrorCode:
      return "SpuErrorCode(" + std::get<codec::ErrorCode>(payload_).debug() + ")";
    case Kind::InvalidConfiguration:
      return "InvalidConfiguration(" + platform::debug_str(text()) + ")";
    case Kind::ProduceRequestRetryTimeout: return "ProduceRequestRetryTimeout(TimeoutError)";
    case Kind::BatchQueueWaitTimeout: return "BatchQueueWaitTimeout";
  }
  return {};
}

std::string delivery_semantic_debug(const DeliverySemantic& d) {
  // Holding a RetryPolicy is what marks at-least-once; any other alternative reads as AtMostOnce.
  if (const auto* p = std::get_if<RetryPolicy>(&d)) return "AtLeastOnce(" + p->debug() + ")";
  return "AtMostOnce";
}

std::string ProducerConfigBuildError::display() const {
  // For this kind text_ is just the field's name; otherwise it is the whole message.
  if (kind_ == Kind::UninitializedField) return "`" + text_ + "` must be initialized";
  return text_;
}

std::string ProducerConfigBuildError::debug() const {
  const char* name = kind_ == Kind::UninitializedField ? "UninitializedField" : "ValidationError";
  return std::string(name) + "(" + platform::debug_str(text_) + ")";
}

}  // namespace fluvio::producer
