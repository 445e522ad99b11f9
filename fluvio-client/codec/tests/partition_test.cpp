// Partition objects: the sample object, the status gates around the ungated
// deletion flag, the name-to-key conversion and the resolution range.
#include "fluvio/codec/partition.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;

TEST(PartitionObject, SampleAtVersion15) {
  const auto bytes =
      hex("00 03 74 2D 30"                       // name "t-0"
          "00 00 00 01 00 00 00 01 00 00 00 01"  // leader 1, replicas [1]
          "00 00 04 00 00 00"  // no cleanup/storage, Any, no dedup, no system, no mirror
          "01"                 // resolution 1
          "00 00 00 01 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 0C"  // leader (1, 10, 12)
          "00 00 00 01"                                                  // lsr 1
          "00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 0C"
          "00 00 00 00 00 00 08 00"  // size 2048
          "00");                     // not being deleted; no base offset at 15
  // The starting 1 makes sure the 0 checked below was set by the call.
  std::size_t left = 1;
  auto p = decode_bytes<PartitionObject>(bytes, 15, &left);
  ASSERT_TRUE(p) << error_text(p);
  EXPECT_EQ(left, 0u);
  // Only members that differ from their defaults are assigned, so the comparison also pins the
  // defaults of the optional settings that the bytes mark as absent.
  PartitionObject want;
  want.name = "t-0";
  want.spec.leader = 1;
  want.spec.replicas = {1};
  want.status.resolution = 1;
  want.status.leader = ReplicaProgress{1, 10, 12};
  want.status.lsr = 1;
  want.status.replicas = {ReplicaProgress{1, 10, 12}};
  want.status.size = 2048;
  EXPECT_EQ(*p, want);
  // Encoding back to the very same bytes catches what equality of objects cannot, such as two
  // fields swapped in both directions.
  EXPECT_EQ(encoded(want, 15), bytes);
}

TEST(PartitionObject, StatusGates) {
  PartitionState s;
  s.resolution = 2;
  s.leader = ReplicaProgress{1, 2, 3};
  s.size = 77;
  s.is_being_deleted = true;
  s.base_offset = 9;
  // resolution 1, leader 20, lsr 4, replicas 4; size 8 from 5; flag 1; base offset 8 from 16.
  const std::pair<ApiVersion, std::size_t> sizes[] = {{4, 30}, {5, 38}, {15, 38}, {16, 46}};
  // At 4 the parts add up to 1 + 20 + 4 + 4 + 1 = 30; size brings 38 at 5, and the base offset 46
  // at 16.
  for (auto [ver, size] : sizes) {
    auto bytes = encoded(s, ver);
    EXPECT_EQ(bytes.size(), size) << ver;
    auto back = decode_bytes<PartitionState>(bytes, ver);
    ASSERT_TRUE(back) << ver;
    PartitionState want = s;
    // A size that was not on the wire comes back as -2, the default, and so can be told from an
    // empty partition's 0.
    if (ver < 5) want.size = -2;
    if (ver < 16) want.base_offset = 0;
    EXPECT_EQ(*back, want) << ver;
  }
  // At 4 the deletion flag follows the replicas directly.
  EXPECT_EQ(encoded(s, 4).back(), 1);
  // One byte is enough here: resolution is read first, and 4 is refused before the missing rest is
  // reached.
  EXPECT_EQ(error_text(decode_bytes<PartitionState>(hex("04"), 15)),
            "Unknown PartitionResolution type 4");
}

TEST(PartitionObject, SettingsGates) {
  PartitionSettings s;
  s.leader = 3;
  s.cleanup_policy = CleanupSegment{1};
  s.storage = StorageLimits{std::nullopt, 9};
  s.compression = CompressionAlgorithm::Gzip;
  s.deduplication = DedupSettings{1, std::nullopt, "m", {}};
  s.system = true;
  s.mirror = PartitionMirrorHome{"h", "t", true};
  // Most gates are met from both sides, as with 3 and 4 or 12 and 13, and the object holds a
  // non-default value for each setting under test, so a gate that moves changes the result.
  for (ApiVersion ver : std::initializer_list<ApiVersion>{0, 3, 4, 6, 12, 13, 14, 18}) {
    auto back = decode_bytes<PartitionSettings>(encoded(s, ver), ver);
    ASSERT_TRUE(back) << ver;
    PartitionSettings want = s;
    // Unlike a topic's, the cleanup policy starts at 4.
    if (ver < 4) want.cleanup_policy.reset(), want.storage.reset();
    if (ver < 6) want.compression = CompressionAlgorithm::Any;
    if (ver < 12) want.deduplication.reset();
    if (ver < 13) want.system = false;
    if (ver < 14) want.mirror.reset();
    // The mirror has two gates, itself from 14 and its flag from 18, so at 14 the home comes back
    // with the flag cleared. The lower bound also keeps std::get from an optional that the line
    // above has just reset.
    if (ver >= 14 && ver < 18) std::get<PartitionMirrorHome>(*want.mirror).flag = false;
    EXPECT_EQ(*back, want) << ver;
  }
}

TEST(PartitionKey, FromName) {
  struct Case {
    const char* name;
    const char* topic;  // nullptr: the name is refused
    std::uint32_t partition;
  };
  // The name is split at its last hyphen, so "my-topic-12" keeps the first one and "t--1" is topic
  // "t-" with partition 1, not -1. The number may have one plus sign and leading zeros but must
  // fit a uint32. 4294967296 is one too many, and 18446744073709551617 is 2^64 + 1, which would
  // wrap round to 1 in 64-bit arithmetic if overflow went unnoticed.
  const Case cases[] = {
      {"t-0", "t", 0},
      {"my-topic-12", "my-topic", 12},
      {"t-+7", "t", 7},
      {"t--1", "t-", 1},
      {"t-4294967295", "t", 4294967295u},
      {"-0", "", 0},
      {"t-007", "t", 7},
      {"t", nullptr, 0},
      {"t-", nullptr, 0},
      {"t-x", nullptr, 0},
      {"t-1a", nullptr, 0},
      {"t-4294967296", nullptr, 0},
      {"t-18446744073709551617", nullptr, 0},
      {"t-+", nullptr, 0},
      {"t-++1", nullptr, 0},
      {"t- 1", nullptr, 0},
      {"t-1 ", nullptr, 0},
      {"t-0x1", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    PartitionObject p;
    p.name = c.name;
    // Spec and status get non-default values to show that the conversion carries both over and
    // replaces only the name with a key.
    p.spec.leader = 5;
    p.status.lsr = 6;
    auto e = partition_key_from_name(p);
    if (!c.topic) {
      EXPECT_EQ(codec_test::error_kind(e), platform::IoKind::InvalidData) << c.name;
      EXPECT_EQ(error_text(e),
                std::string("problem converting: invalid partition syntax: ") + c.name);
      // A refused name has no entry to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->key, (PartitionKey{c.topic, c.partition})) << c.name;
    EXPECT_EQ(e->spec.leader, 5);
    EXPECT_EQ(e->status.lsr, 6u);
  }
}

TEST(PartitionKey, TextForms) {
  PartitionKey k{"t", 0};
  // The display form has neither quotes nor a space after the comma, unlike the debug form, so the
  // two are not interchangeable in expected texts.
  EXPECT_EQ(k.display(), "(t,0)");
  EXPECT_EQ(k.debug(), "PartitionKey { topic: \"t\", partition: 0 }");
}
