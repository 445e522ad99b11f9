/*
 * Checks error codes against their wire form, a 16-bit code followed by the payload of its kind,
 * and against their debug and display texts. Tables of literal bytes fix the layout independently
 * of the encoder. The last test then sends one value of each kind through encoder and decoder and
 * compares the bytes produced with the computed size. That size is tested throughout because it is
 * worked out separately from the writing.
 */
#include "fluvio/codec/error_code.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"
#include "testing/wire_peer.hpp"

using namespace fluvio::codec;
using namespace codec_test;

namespace {
// Bytes after the error code go unnoticed here, so the tests that care about length compare sizes
// themselves.
Result<ErrorCode> from(const std::string& h) {
  auto bytes = hex(h);
  Reader r{std::span<const std::uint8_t>(bytes)};
  return decode_error_code(r, 0);
}
}  // namespace

// A set drops duplicates, so 61 entries show that no two kinds share a code. Adding a kind means
// changing these counts, and a payload index of 0 stands for a kind without payload.
TEST(ErrorCode, SixtyOneDistinctCodes) {
  auto kinds = all_error_kinds();
  EXPECT_EQ(kinds.size(), 61u);
  std::set<std::int16_t> codes;
  std::size_t with_payload = 0;
  for (auto k : kinds) {
    codes.insert(static_cast<std::int16_t>(k));
    if (error_payload_index(k) != 0) ++with_payload;
  }
  EXPECT_EQ(codes.size(), 61u);
  EXPECT_EQ(with_payload, 17u);
}

TEST(ErrorCode, UnitVariants) {
  // Name and text are listed apart because they are unrelated strings, and the names are expected
  // exactly as spelled in the enumeration.
  struct Case {
    const char* bytes;
    ErrorKind kind;
    const char* name;
    const char* text;
  };
  // FF FF is the signed code -1, so the code must be read as a signed number. The others are plain
  // big-endian values, such as 07 D1 = 2001.
  const Case cases[] = {
      {"00 00", ErrorKind::None, "None",
       "ErrorCode indicated success. If you see this it is likely a bug."},
      {"FF FF", ErrorKind::UnknownServerError, "UnknownServerError",
       "An unknown server error occurred"},
      {"00 01", ErrorKind::OffsetOutOfRange, "OffsetOutOfRange", "Offset out of range"},
      {"07 D1", ErrorKind::TopicNotFound, "TopicNotFound", "the topic was not found"},
      {"03 E9", ErrorKind::SpuRegisterationFailed, "SpuRegisterationFailed",
       "failed to register an SPU"},
      {"0B BA", ErrorKind::FetchSessionNotFoud, "FetchSessionNotFoud",
       "the fetch session was not found"},
      {"13 8A", ErrorKind::ManagedConnectorAlreadyExists, "ManagedConnectorAlreadyExists",
       "an error occurred while managing a connector"},
      {"00 3D", ErrorKind::InvalidDeleteRequest, "InvalidDeleteRequest", "invalid Delete request"},
      {"2A FE", ErrorKind::MirrorProduceFromRemoteNotAllowed, "MirrorProduceFromRemoteNotAllowed",
       "produce from remote target is not allowed"},
  };
  for (const auto& c : cases) {
    auto e = from(c.bytes);
    ASSERT_TRUE(e) << c.bytes;
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(e->debug(), c.name);
    EXPECT_EQ(e->display(), c.text);
    // With no payload, the two code bytes are the whole encoding.
    EXPECT_EQ(error_code_write_size(*e), 2u);
  }
}

TEST(ErrorCode, PayloadVariants) {
  // The size column is the full length with the code included. For the first row, 2 bytes of code,
  // 8 for the timeout 0x05DC = 1500 and 1 for the request kind make 11.
  struct Case {
    const char* bytes;
    const char* debug;
    const char* text;
    std::size_t size;
  };
  // SmartModuleInvalid appears twice, with and without its optional name: the presence byte is
  // written either way, so the sizes are 9 and 6. The name does not appear in the display text.
  // The one payload kind not listed, the transform runtime error, has its own test below.
  const Case cases[] = {
      {"00 07 00 00 00 00 00 00 05 DC 00", "RequestTimedOut { timeout_ms: 1500, kind: Produce }",
       "the request 'Produce' exceeded the timeout 1500 ms", 11},
      {"00 47 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 09",
       "OffsetEvicted { offset: 5, next_available: 9 }",
       "Offset 5 is evicted. The next available is 9", 18},
      {"00 02 00 05 68 65 6C 6C 6F", "Other(\"hello\")", "Other error: hello", 9},
      {"0B BB 00 01 78", "OffsetFlushRequestError(\"x\")", "offset flush error: x", 5},
      {"17 71 00 02 73 6D", "SmartModuleNotFound { name: \"sm\" }", "SmartModule sm was not found",
       6},
      {"17 72 00 01 65 01 00 01 6E", "SmartModuleInvalid { error: \"e\", name: Some(\"n\") }",
       "SmartModule is invalid: e", 9},
      {"17 72 00 01 65 00", "SmartModuleInvalid { error: \"e\", name: None }",
       "SmartModule is invalid: e", 6},
      {"17 73 00 03 62 61 64 00 03 6D 61 70",
       "SmartModuleInvalidExports { error: \"bad\", kind: \"map\" }",
       "SmartModule is not a valid 'map' SmartModule due to bad. Are you missing a "
       "#[smartmodule(map)] attribute?",
       12},
      {"17 75 00 01 63", "SmartModuleChainInitError(\"c\")",
       "Error initializing c SmartModule Chain", 5},
      {"17 76 00 01 68", "SmartModuleInitError(SmartModuleInitRuntimeError { hint: \"h\" })",
       "SmartModule init error h\n\nSmartModule Init Error: \n", 5},
      {"17 77 00 01 6C", "SmartModuleLookBackError(\"l\")", "SmartModule look_back error: l", 5},
      {"17 78 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02",
       "SmartModuleMemoryLimitExceeded { requested: 1, max: 2 }",
       "SmartModule memory limit exceeded: requested 1 bytes, max allowed 2 bytes", 18},
      {"1F 41 00 01 64", "DerivedStreamNotFound(\"d\")", "the derivedstream was not found", 5},
      {"1F 43 00 01 64", "DerivedStreamInvalid(\"d\")", "the derivedstream d is invalid", 5},
      {"27 11 00 01 71", "DeduplicationSmartModuleNameInvalid(\"q\")",
       "Deduplication SmartModule name is invalid: q", 5},
      {"2E E1 00 05 74 6F 70 69 63 00 01 74",
       "SystemSpecDeletionAttempt { kind: \"topic\", name: \"t\" }",
       "system topic 't' can only be deleted forcibly", 12},
      {"2E E2 00 05 74 6F 70 69 63 00 01 74",
       "SystemSpecUpdatingAttempt { kind: \"topic\", name: \"t\" }",
       "system topic 't' can only be updated forcibly", 12},
  };
  for (const auto& c : cases) {
    auto e = from(c.bytes);
    ASSERT_TRUE(e) << c.bytes << ": " << error_text(e);
    EXPECT_EQ(e->debug(), c.debug);
    EXPECT_EQ(e->display(), c.text);
    EXPECT_EQ(error_code_write_size(*e), c.size) << c.debug;
    // Checks the table itself: a row with surplus bytes would decode all the same, so its length
    // has to match the size.
    EXPECT_EQ(hex(c.bytes).size(), c.size);
  }
}

TEST(ErrorCode, TransformRuntimeError) {
  // hint "h", offset 3, kind Map, no key, value FF FE.
  auto e = from("17 74 00 01 68 00 00 00 00 00 00 00 03 01 00 04 FF FE");
  // The 04 before FF FE is the zigzag form of length 2. The value has no presence byte, unlike the
  // key, whose single 00 means absent.
  ASSERT_TRUE(e) << error_text(e);
  // FF FE is not valid UTF-8, so the value is described by its length instead of being printed.
  EXPECT_EQ(e->display(),
            "SmartModule transform error h\n\nSmartModule Info: \n    Type: Map\n    Offset: 3\n"
            "    Key: NULL\n    Value: Binary: 2 bytes");
  // Code, hint, offset, kind, absent key, value length and value, in that order: 18 bytes.
  EXPECT_EQ(error_code_write_size(*e), 2u + 3 + 8 + 1 + 1 + 1 + 2);
  // Kind 06 is Generic. The key is a presence byte, the length 02 for one character and "k", so
  // this form takes two bytes more for the key and none more for the value: 20 in all.
  auto keyed = from("17 74 00 01 68 00 00 00 00 00 00 00 03 06 01 02 6B 04 76 31");
  ASSERT_TRUE(keyed) << error_text(keyed);
  EXPECT_EQ(keyed->debug(),
            "SmartModuleRuntimeError(SmartModuleTransformRuntimeError { hint: \"h\", offset: 3, "
            "kind: Generic, record_key: Some(k), record_value: v1 })");
  EXPECT_NE(keyed->display().find("    Key: k\n    Value: v1"), std::string::npos);
  EXPECT_EQ(error_code_write_size(*keyed), 20u);
  // 6 is accepted above and 7 is the first value refused. Decoding stops there, so the missing key
  // and value do not matter.
  EXPECT_EQ(error_text(from("17 74 00 01 68 00 00 00 00 00 00 00 03 07")),
            "Unknown SmartModuleKind type 7");
  // A value cut short fails rather than being taken as whole.
  EXPECT_EQ(error_kind(from("17 74 00 01 68 00 00 00 00 00 00 00 03 01 00 08 76")),
            platform::IoKind::UnexpectedEof);
}

TEST(ErrorCode, DecodeFailures) {
  // The payload is read up to its last byte, where request kind 1 is refused; Produce is 0.
  EXPECT_EQ(error_text(from("00 07 00 00 00 00 00 00 05 DC 01")), "Unknown RequestKind type 1");
  // 3 lies in a gap between the known codes and is refused rather than mapped to
  // UnknownServerError.
  auto unknown = from("00 03");
  EXPECT_EQ(error_kind(unknown), platform::IoKind::InvalidData);
  EXPECT_EQ(error_text(unknown), "Unknown ErrorCode type 3");
  EXPECT_EQ(error_text(from("00")), "can't read i16");
  // The code is complete but its payload is cut off; the error names the first field that could
  // not be read, here the eight-byte offset.
  EXPECT_EQ(error_text(from("00 47 00 00")), "can't read i64");
  EXPECT_EQ(error_text(from("00 02")), "can't read string length");
}

TEST(ErrorCode, SimulatedPeersWriteWhatTheDaemonReads) {
  for (auto k : all_error_kinds()) {
    // The payload index decides which type a kind must be built with. A new payload type needs its
    // own case, because without one e stays a default ErrorCode and the round trip no longer tests
    // k.
    ErrorCode e;
    switch (error_payload_index(k)) {
      case 0: e = ErrorCode(k); break;
      case 1: e = ErrorCode(k, std::string("text")); break;
      case 2: e = ErrorCode(k, error_payload::RequestTimedOut{1500, RequestKind::Produce}); break;
      // A negative offset checks that the sign survives.
      case 3: e = ErrorCode(k, error_payload::OffsetEvicted{-5, 9}); break;
      case 4: e = ErrorCode(k, error_payload::Name{"n"}); break;
      case 5: e = ErrorCode(k, error_payload::Invalid{"e", "n"}); break;
      case 6: e = ErrorCode(k, error_payload::InvalidExports{"e", "k"}); break;
      case 7:
        // The key is present here, so the round trip covers both optional parts of the record with
        // real text.
        e = ErrorCode(
            k, SmartModuleTransformRuntimeError{"h", 1, SmartModuleKind::Join,
                                                RecordBytes::from("k"), RecordBytes::from("v")});
        break;
      case 8: e = ErrorCode(k, SmartModuleInitRuntimeError{"h"}); break;
      case 9: e = ErrorCode(k, error_payload::MemoryLimit{1, 2}); break;
      case 10: e = ErrorCode(k, error_payload::SystemSpec{"k", "n"}); break;
    }
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode(e, out, 0));
    // Compared before decoding, so a wrong size computation is reported on its own and not as a
    // failed round trip.
    EXPECT_EQ(out.size(), error_code_write_size(e)) << e.debug();
    Reader r{std::span<const std::uint8_t>(out)};
    auto back = decode_error_code(r, 0);
    ASSERT_TRUE(back) << e.debug();
    // Compares whole values, so a payload that came back under the right code but with swapped
    // fields fails too; the texts within most payloads differ for that reason.
    EXPECT_EQ(*back, e);
  }
}
