/*
 * Pins the exact text of the producer's errors, of its configuration build errors and of the
 * delivery semantics. A table pairs each error value with its display and debug strings, and one
 * loop checks both forms and then a copy. A change of wording in these forms has to be made here
 * too.
 */
#include "fluvio/producer/error.hpp"

#include <gtest/gtest.h>

namespace fluvio::producer {
namespace {

TEST(ProducerError, DisplayAndDebugForms) {
  struct Case {
    ProducerError e;
    const char* display;
    const char* debug;
  };
  // Display and debug can carry different detail: both get_record_metadata values display alike,
  // and only the debug form tells None from Some(RecvError). Debug also quotes and escapes text,
  // so the quotes around x gain backslashes there, while display prints them bare.
  const Case cases[] = {
      {ProducerError::record_too_large(1048577, 1048576),
       "record size (1048577 bytes), exceeded maximum request size (1048576 bytes)",
       "RecordTooLarge(1048577, 1048576)"},
      {ProducerError::send_record_metadata(),
       "failed to send record metadata: sending into a closed channel",
       "SendRecordMetadata(SendError(..))"},
      {ProducerError::get_record_metadata(false), "failed to get record metadata",
       "GetRecordMetadata(None)"},
      {ProducerError::get_record_metadata(true), "failed to get record metadata",
       "GetRecordMetadata(Some(RecvError))"},
      {ProducerError::partition_not_found(7), "partition: 7 not found", "PartitionNotFound(7)"},
      {ProducerError::internal(""), "Internal error: ", "Internal(\"\")"},
      {ProducerError::internal("Socket error: \"x\""), "Internal error: Socket error: \"x\"",
       "Internal(\"Socket error: \\\"x\\\"\")"},
      {ProducerError::spu_error_code(codec::ErrorCode(codec::ErrorKind::OffsetOutOfRange)),
       "Producer received an error code: Offset out of range", "SpuErrorCode(OffsetOutOfRange)"},
      {ProducerError::invalid_configuration("x"), "Invalid configuration in producer: x",
       "InvalidConfiguration(\"x\")"},
      {ProducerError::produce_request_retry_timeout(),
       "the produce request retry timeout limit reached",
       "ProduceRequestRetryTimeout(TimeoutError)"},
      {ProducerError::batch_queue_wait_timeout(), "the batch enqueue timeout limit reached",
       "BatchQueueWaitTimeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    // Copies are whole, payloads included.
    const ProducerError copy = c.e;
    EXPECT_EQ(copy, c.e);
  }
}

TEST(ProducerError, DeliverySemanticAndBuildErrorForms) {
  EXPECT_EQ(delivery_semantic_debug(AtMostOnce{}), "AtMostOnce");
  // The policy is default-constructed, so this pins the default values as well as the format:
  // changing max_retries from 4 fails here.
  EXPECT_EQ(delivery_semantic_debug(RetryPolicy{}),
            "AtLeastOnce(RetryPolicy { max_retries: 4, initial_delay: 20ms, max_delay: 200s, "
            "timeout: 300s, strategy: ExponentialBackoff })");
  auto u = ProducerConfigBuildError::uninitialized_field("topic");
  EXPECT_EQ(u.display(), "`topic` must be initialized");
  EXPECT_EQ(u.debug(), "UninitializedField(\"topic\")");
  // A validation error displays its message alone, whereas an uninitialized field's name is put in
  // backticks within a sentence.
  auto v = ProducerConfigBuildError::validation_error("bad");
  EXPECT_EQ(v.display(), "bad");
  EXPECT_EQ(v.debug(), "ValidationError(\"bad\")");
}

}  // namespace
}  // namespace fluvio::producer
