// Topic objects: the sample object of each version range, the partition
// count of each replica layout, the mirror assignments, the tag failures and
// the gates of every field.
#include "fluvio/codec/topic.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"
#include "test_util.hpp"

using namespace fluvio::codec;
using namespace codec_test;

TEST(TopicObject, SampleAtVersion15) {
  // The first byte of the spec is the layout tag, 1 for Computed. Each absent option is a single
  // 0, and compression Any is written as 4. The status is one byte plus three two-byte counts, 7
  // bytes.
  const auto bytes =
      hex("00 01 74"                       // name "t"
          "01 00 00 00 03 00 00 00 01 00"  // Computed: 3 partitions, factor 1, no rack flag
          "00 00 04 00 00"                 // no cleanup, no storage, Any, no dedup, not system
          "00 00 00 00 00 00 00");         // resolution 0, empty maps, empty reason
  std::size_t left = 1;
  auto t = decode_bytes<TopicObject>(bytes, 15, &left);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(left, 0u);
  TopicObject want;
  want.name = "t";
  want.spec.replicas = ReplicaComputed{ReplicaParams{3, 1, false}};
  EXPECT_EQ(*t, want);
  EXPECT_EQ(partition_count(t->spec), 3);
  EXPECT_EQ(encoded(want, 15), bytes);
}

TEST(TopicObject, StatusBeforeVersion14HasNoMirrorMap) {
  std::size_t left = 1;
  // Five bytes are enough here, against seven at version 15: the mirror map's two-byte count is
  // not read. left confirms that nothing was skipped.
  auto s = decode_bytes<TopicState>(hex("00 00 00 00 00"), 13, &left);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, TopicState{});
  EXPECT_EQ(left, 0u);
}

TEST(TopicObject, PartitionCountOfEachLayout) {
  // Assigned partitions are counted by the length of the list, so ids 7 and 9 give 2, not 10. The
  // mirror layouts likewise count their entries.
  TopicSettings assigned;
  assigned.replicas =
      ReplicaAssigned{{PartitionAssignment{7, {1}, {}}, PartitionAssignment{9, {}, {}}}};
  EXPECT_EQ(partition_count(assigned), 2);
  TopicSettings home;
  home.replicas = ReplicaMirror{MirrorHome{{{"a", "x"}, {"b", "y"}, {"c", "z"}}, false}};
  EXPECT_EQ(partition_count(home), 3);
  TopicSettings remote;
  remote.replicas = ReplicaMirror{MirrorRemote{"r", {{1, "a", "b"}}, true}};
  EXPECT_EQ(partition_count(remote), 1);
  TopicSettings computed;
  computed.replicas = ReplicaComputed{ReplicaParams{0x80000000u, 1, false}};
  EXPECT_LT(partition_count(computed), 0);  // beyond int32: callers treat it like zero
}

TEST(TopicObject, MirrorAssignments) {
  // Ids come from the position in the list. A home partition gets no replicas, and its entry's two
  // strings and flag move into the mirror setting.
  auto home = home_mirror_partition_assignments({{"a", "x", true}, {"b", "y", false}, {"c", "z"}});
  ASSERT_EQ(home.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(home[i].id, i);
    EXPECT_TRUE(home[i].replicas.empty());
  }
  EXPECT_EQ(home[0].mirror, PartitionMirrorConfig(PartitionMirrorHome{"a", "x", true}));
  EXPECT_EQ(mirror_name(*home[2].mirror), "c");

  // Ids are again positions: the entry with 6 becomes partition 1, and the 6 is kept inside the
  // mirror setting. The config's own name and flag are repeated in every partition.
  auto remote = remote_mirror_partition_assignments(
      MirrorRemote{"home1", {{5, "a", "b"}, {6, "c", "d"}}, true});
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[1].id, 1u);
  EXPECT_EQ(remote[1].mirror,
            PartitionMirrorConfig(PartitionMirrorRemote{"home1", "c", 6, "d", true}));
}

TEST(TopicObject, FlagBytesFromVersion18) {
  struct Case {
    TopicSettings spec;
    int flags;  // flag bytes written from version 18
  };
  TopicSettings remote, home, assigned;
  remote.replicas = ReplicaMirror{MirrorRemote{"r", {{1, "a", "b"}, {2, "c", "d"}}, true}};
  home.replicas = ReplicaMirror{MirrorHome{{{"a", "x", true}, {"b", "y", true}}, true}};
  assigned.replicas =
      ReplicaAssigned{{PartitionAssignment{0, {}, PartitionMirrorRemote{"r", "a", 1, "b", true}},
                       PartitionAssignment{1, {}, PartitionMirrorHome{"h", "t", true}}}};
  // A remote config has one after its entries (entries never); a home config
  // one per entry and one after them; each partition mirror setting one.
  for (const Case& c : {Case{remote, 1}, Case{home, 3}, Case{assigned, 2}}) {
    EXPECT_EQ(encoded(c.spec, 18).size(), encoded(c.spec, 17).size() + c.flags);
    for (ApiVersion ver : std::initializer_list<ApiVersion>{17, 18}) {
      auto back = decode_bytes<TopicSettings>(encoded(c.spec, ver), ver);
      ASSERT_TRUE(back);
      // At 17 the flags are not on the wire and come back false, so only the partition count is
      // compared there.
      if (ver == 18) {
        EXPECT_EQ(*back, c.spec);
      }
      EXPECT_EQ(partition_count(*back), partition_count(c.spec));
    }
  }
}

TEST(TopicObject, MapsKeepTheLastOfARepeatedKey) {
  // Resolution 0, then two map entries, both with key 4: the first holds {1}, the second {2}. The
  // trailing zeros are the empty mirror map and reason. Both entries are read, and the later
  // replaces the earlier instead of merging with it.
  auto s = decode_bytes<TopicState>(
      hex("00 00 02 00 00 00 04 00 00 00 01 00 00 00 01 00 00 00 04 00 00 00 01 00 00 00 02"
          "00 00 00 00"),
      15);
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(s->replica_map, (std::map<std::uint32_t, std::vector<std::int32_t>>{{4, {2}}}));
}

TEST(TopicObject, TagAndValueFailures) {
  struct Case {
    const char* name;
    std::string bytes;  // a TopicSettings at version 15
    const char* error;
  };
  // Each input is valid up to its last field. In the partition mirror case, tag 0, count 1, id 0
  // and no replicas come first, then 01 for a present mirror and the bad tag 05. The dedup case
  // ends after one of the twelve bytes of the age.
  const Case cases[] = {
      {"replica spec tag", "03", "Unknown ReplicaSpec type 3"},
      {"mirror config tag", "02 02", "Unknown MirrorConfig type 2"},
      {"partition mirror tag", "00 00 00 00 01 00 00 00 00 00 00 00 00 01 05",
       "Unknown PartitionMirrorConfig type 5"},
      {"cleanup policy tag", "01 00 00 00 01 00 00 00 01 00 01 01", "Unknown CleanupPolicy type 1"},
      {"compression", "01 00 00 00 01 00 00 00 01 00 00 00 06",
       "Unknown CompressionAlgorithm type 6"},
      {"missing tag", "", "not enough buf for u8"},
      {"short dedup age", "01 00 00 00 01 00 00 00 01 00 00 00 04 01 00 00 00 00 00 00 00 01 01 00",
       "can't read u64+u32 as parts of Duration"},
  };
  for (const auto& c : cases) {
    auto r = decode_bytes<TopicSettings>(hex(c.bytes), 15);
    EXPECT_EQ(error_text(r), c.error) << c.name;
  }
  auto resolution = decode_bytes<TopicState>(hex("06"), 15);
  EXPECT_EQ(error_text(resolution), "Unknown TopicResolution type 6");
  // An unknown tag is InvalidData. error_kind gives Other for a success, so this also shows that
  // decoding failed.
  EXPECT_EQ(codec_test::error_kind(resolution), platform::IoKind::InvalidData);
}

TEST(TopicObject, DedupAgeCarriesNanoseconds) {
  // count 9, age 1 s + 2.5e9 ns, module "m", no params
  auto d = decode_bytes<DedupSettings>(
      hex("00 00 00 00 00 00 00 09 01 00 00 00 00 00 00 00 01 95 02 F9 00 00 01 6D 00 00"), 15);
  ASSERT_TRUE(d) << error_text(d);
  EXPECT_EQ(d->age, (platform::Duration{3, 500'000'000}));
}

TEST(TopicObject, RoundTripAtEveryGate) {
  // Each gated field is set to something other than its default, so that losing it, or keeping it
  // at the wrong version, changes the comparison.
  TopicObject full;
  full.name = "orders";
  full.spec.replicas =
      ReplicaAssigned{{PartitionAssignment{0, {1, 2}, PartitionMirrorHome{"h", "t", true}}}};
  full.spec.cleanup_policy = CleanupSegment{3600};
  full.spec.storage = StorageLimits{1, 2};
  full.spec.compression = CompressionAlgorithm::Zstd;
  full.spec.deduplication = DedupSettings{5, platform::Duration{1, 5}, "dedup", {{"k", "v"}}};
  full.spec.system = true;
  full.status.resolution = 4;
  full.status.replica_map = {{0, {1, 2}}};
  full.status.mirror_map = {{0, PartitionMirrorRemote{"r", "a", 1, "b", true}}};
  full.status.reason = "ok";
  for (ApiVersion ver : std::initializer_list<ApiVersion>{0, 2, 3, 4, 6, 12, 13, 14, 17, 18}) {
    auto back = decode_bytes<TopicObject>(encoded(full, ver), ver);
    ASSERT_TRUE(back) << ver << error_text(back);
    TopicObject want = full;
    // a refers into want, not full, so the edits below change only the expected value and each
    // version starts again from the complete object.
    auto& a = std::get<ReplicaAssigned>(want.spec.replicas).assignments[0];
    if (ver < 3) want.spec.cleanup_policy.reset();
    if (ver < 4) want.spec.storage.reset();
    // Compression is not optional: before its gate it comes back as Any, whereas the fields around
    // it come back absent.
    if (ver < 6) want.spec.compression = CompressionAlgorithm::Any;
    if (ver < 12) want.spec.deduplication.reset();
    if (ver < 13) want.spec.system = false;
    // Version 14 brings in mirror data in two places, the partition assignment and the status map,
    // and both have to be cleared.
    if (ver < 14) {
      a.mirror.reset();
      want.status.mirror_map.clear();
    }
    if (ver < 18) {
      // Below 14 the mirror has just been reset, so it must be tested before it is read. From 14
      // to 17 it is present but its flag comes back false; at 18 the flag is kept.
      if (a.mirror) std::get<PartitionMirrorHome>(*a.mirror).flag = false;
      for (auto& [k, m] : want.status.mirror_map) std::get<PartitionMirrorRemote>(m).flag = false;
    }
    EXPECT_EQ(*back, want) << ver;
  }
}

TEST(TopicObject, DebugForm) {
  TopicSettings s;
  s.replicas = ReplicaComputed{ReplicaParams{2, 1, false}};
  // The whole text is compared, so renaming, adding or reordering a field in the debug form breaks
  // this test.
  EXPECT_EQ(debug_string(s),
            "TopicSettings { replicas: Computed(ReplicaParams { partitions: 2, replication_factor: "
            "1, ignore_rack: false }), cleanup_policy: None, storage: None, compression: Any, "
            "deduplication: None, system: false }");
}
