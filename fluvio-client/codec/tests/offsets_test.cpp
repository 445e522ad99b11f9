// The three offset exchanges: request sizes and bytes per version, the
// responses with empty and negative counts, failures and the entry's text.
#include "fluvio/codec/offsets.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;
using namespace codec_test;

TEST(FetchOffsetsRequest, SizesAtEachVersion) {
  FetchOffsetsRequest req{{FetchOffsetTopic{"t", {{0}, {1}}}}, std::nullopt};
  // 4 for the topic count, 3 for "t", 4 for the partition count and 2 * 4 for the partitions make
  // 19.
  EXPECT_EQ(fetch_offsets_request_write_size(req, 22), 19u);
  EXPECT_EQ(encoded(req, 22), hex("00 00 00 01 00 01 74 00 00 00 02 00 00 00 00 00 00 00 01"));
  // From 23 an absent consumer_id still costs its one-byte flag. With "c" set it takes flag 1,
  // length 2 and text 1, which gives 23 bytes.
  EXPECT_EQ(encoded(req, 23).size(), 20u);
  EXPECT_TRUE(encoded(req, -1).empty());
  req.consumer_id = "c";
  EXPECT_EQ(encoded(req, 23).size(), 23u);
  // Below its gate the id is dropped without an error, so the size stays at 19 although it is set.
  EXPECT_EQ(encoded(req, 22).size(), 19u);
  auto back = decode_bytes<FetchOffsetsRequest>(encoded(req, 23), 23);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
}

TEST(UpdateConsumerOffsetRequest, Bytes) {
  UpdateConsumerOffsetRequest req{5, 7};
  EXPECT_EQ(encoded(req, 23), hex("00 00 00 00 00 00 00 05 00 00 00 07"));
  EXPECT_EQ(encoded(req, 22), encoded(req, 23));
  EXPECT_TRUE(encoded(req, -1).empty());
  EXPECT_EQ(debug_string(req), "UpdateConsumerOffsetRequest { offset: 5, session_id: 7 }");
}

TEST(UpdateOffsetsRequest, SizeAndDebugForm) {
  // The largest uint32 and a negative offset show that neither field loses its range; each entry
  // takes 8 + 4 bytes after the 4-byte count.
  UpdateOffsetsRequest req{{OffsetUpdate{10, 4294967295u}, OffsetUpdate{-1, 0}}};
  EXPECT_EQ(encoded(req, 0).size(), 4u + 12 * 2);
  EXPECT_TRUE(encoded(req, -1).empty());
  EXPECT_EQ(*decode_bytes<UpdateOffsetsRequest>(encoded(req, 0), 0), req);
  // Logged at DEBUG by the consumer's offset task.
  EXPECT_EQ(debug_string(UpdateOffsetsRequest{{OffsetUpdate{7, 3}}}),
            "UpdateOffsetsRequest { offsets: [OffsetUpdate { offset: 7, session_id: 3 }] }");
}

TEST(OffsetResponses, Decode) {
  // Starts at 1 so that the 0 expected below can only have been written by decode_bytes.
  std::size_t left = 1;
  // Within a partition entry the error code comes first, 00 00, followed by partition 2, start
  // offset 10 and last offset 42.
  auto fetch = decode_bytes<FetchOffsetsResponse>(
      hex("00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 02 00 00 00 00 00 00 00 0A"
          "00 00 00 00 00 00 00 2A"),
      23, &left);
  ASSERT_TRUE(fetch) << error_text(fetch);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(*fetch, (FetchOffsetsResponse{{FetchOffsetTopicResponse{
                        "t", {FetchOffsetPartitionResponse{ErrorCode{}, 2, 10, 42}}}}}));

  // The count FF FF FF FF is -1, which is read as an empty list and not as an error.
  auto status = decode_bytes<UpdateOffsetsResponse>(hex("FF FF FF FF"), 0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->status.empty());
  // 0B BA is 3002, the code of the error kind expected below, and it follows session 3.
  auto one = decode_bytes<UpdateOffsetsResponse>(hex("00 00 00 01 00 00 00 03 0B BA"), 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status,
            (std::vector<OffsetUpdateStatus>{{3, ErrorCode(ErrorKind::FetchSessionNotFoud)}}));

  auto commit =
      decode_bytes<UpdateConsumerOffsetResponse>(hex("00 00 00 00 00 00 00 05 00 00"), 23);
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit, (UpdateConsumerOffsetResponse{5, ErrorCode{}}));
  // At a negative version nothing is read.
  EXPECT_EQ(*decode_bytes<UpdateConsumerOffsetResponse>(hex("01"), -1),
            UpdateConsumerOffsetResponse{});
}

TEST(OffsetResponses, Failures) {
  EXPECT_EQ(error_text(decode_bytes<FetchOffsetsResponse>(hex("00 00 00"), 23)), "can't read i32");
  // The error code 00 00 is still complete here; a single byte is left for the partition, so its
  // u32 is what fails.
  EXPECT_EQ(error_text(decode_bytes<FetchOffsetsResponse>(
                hex("00 00 00 01 00 01 74 00 00 00 01 00 00 00"), 23)),
            "can't read u32");
  // The name claims 5 bytes and only one follows.
  EXPECT_EQ(error_text(decode_bytes<FetchOffsetsResponse>(hex("00 00 00 01 00 05 74"), 23)),
            "not enough string");
  // The session id 3 is read first; the second 3 is the error code, and no error kind has that
  // number.
  EXPECT_EQ(
      error_text(decode_bytes<UpdateOffsetsResponse>(hex("00 00 00 01 00 00 00 03 00 03"), 0)),
      "Unknown ErrorCode type 3");
  EXPECT_EQ(error_text(decode_bytes<UpdateConsumerOffsetResponse>(hex("00 00 00 05"), 23)),
            "can't read i64");
}

// Covers error codes with a string payload, as in other("x"), next to one without, since the
// payload follows the code on the wire and has to be read back before the next field.
TEST(OffsetResponses, RoundTrip) {
  FetchOffsetsResponse fetch{{FetchOffsetTopicResponse{
      "t", {FetchOffsetPartitionResponse{ErrorCode::other("x"), 1, 2, 3}}}}};
  EXPECT_EQ(*decode_bytes<FetchOffsetsResponse>(encoded(fetch, 23), 23), fetch);
  UpdateOffsetsResponse update{{OffsetUpdateStatus{1, ErrorCode(ErrorKind::OffsetOutOfRange)}}};
  EXPECT_EQ(*decode_bytes<UpdateOffsetsResponse>(encoded(update, 0), 0), update);
  UpdateConsumerOffsetResponse commit{9, ErrorCode::offset_flush_request_error("e")};
  EXPECT_EQ(*decode_bytes<UpdateConsumerOffsetResponse>(encoded(commit, 22), 22), commit);
}

TEST(FetchOffsetPartitionResponse, TextForm) {
  // An ErrorCode made without arguments prints as None, and a payload appears quoted inside its
  // kind, as the second case shows.
  EXPECT_EQ(fetch_offset_partition_response_display({ErrorCode{}, 0, 10, 42}),
            "error: None, partition: 0, start: 10, last: 42");
  EXPECT_EQ(fetch_offset_partition_response_display({ErrorCode::other("x"), 1, -1, 5}),
            "error: Other(\"x\"), partition: 1, start: -1, last: 5");
}
