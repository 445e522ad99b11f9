// Topic objects of the metadata watch: a topic's spec (TopicSettings: how its
// partitions are laid out, its cleanup, storage, compression and
// deduplication settings) and its status (TopicState). The spec types that
// partitions share (CleanupPolicy, StorageLimits, CompressionAlgorithm,
// DedupSettings, PartitionMirrorConfig) live here too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/primitives.hpp"
#include "fluvio/codec/ranged_u8.hpp"
#include "fluvio/codec/tagged_enum.hpp"
#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

namespace target {
// The tagged types below and TopicResolution take this as their kTarget, so it has to be declared
// ahead of them.
inline constexpr const char* kTopic = "fluvio::codec::topic";
}

// ---- mirror settings of one partition ---------------------------------------

struct PartitionMirrorRemote {
  // MirrorRemote uses the same kName, "Remote". The two are told apart by the kName of the variant
  // around them, PartitionMirrorConfig or MirrorConfig.
  static constexpr std::string_view kName = "Remote";
  std::string name;
  std::string text_a;
  std::int32_t id = 0;
  std::string text_b;
  bool flag = false;
  // The tuple gives the codec its fields in wire order, so moving an entry changes the format even
  // if the members stay put. since(18) ties flag to version 18, the highest the watch request
  // declares: at versions 15 to 17 the struct ends with text_b and a fresh object keeps flag at
  // false.
  static constexpr auto fields() {
    using S = PartitionMirrorRemote;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::text_a>{"text_a"}, Field<&S::id>{"id"},
                      Field<&S::text_b>{"text_b"}, Field<&S::flag>{"flag", since(18)}};
  }
  friend bool operator==(const PartitionMirrorRemote&, const PartitionMirrorRemote&) = default;
};

// Has the same members in the same order as HomeMirrorEntry, including the version at which flag
// starts. A home entry therefore holds everything that is needed to build this setting; keep the
// two in step when either gains a field.
struct PartitionMirrorHome {
  static constexpr std::string_view kName = "Home";
  std::string name;
  std::string text;
  bool flag = false;
  static constexpr auto fields() {
    using S = PartitionMirrorHome;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::text>{"text"},
                      Field<&S::flag>{"flag", since(18)}};
  }
  friend bool operator==(const PartitionMirrorHome&, const PartitionMirrorHome&) = default;
};

// Its `name` is what a consumer's mirror filter is compared with.
using PartitionMirrorConfig = std::variant<PartitionMirrorRemote, PartitionMirrorHome>;

// kTags pairs with the variant's alternatives by position: PartitionMirrorRemote is index 0 with
// tag 0, PartitionMirrorHome index 1 with tag 1. Reordering the alternatives without reordering
// the tags would swap their meaning on the wire.
template <>
struct VariantInfo<PartitionMirrorConfig> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "PartitionMirrorConfig";
  static constexpr const char* kTarget = target::kTopic;
  static constexpr std::array<Tag, 2> kTags = {0, 1};
};

// The mirror name of a partition's mirror setting.
inline const std::string& mirror_name(const PartitionMirrorConfig& c) {
  // Works because both alternatives have a std::string called name; a new alternative needs one
  // too. The explicit return type matters: with a deduced one the lambda would return a copy, and
  // the function a reference to a dead temporary. The result points into c and lives no longer
  // than it does.
  return std::visit([](const auto& m) -> const std::string& { return m.name; }, c);
}

// ---- replica layout ---------------------------------------------------------

struct PartitionAssignment {
  static constexpr std::string_view kName = "PartitionAssignment";
  std::uint32_t id = 0;
  std::vector<std::int32_t> replicas;
  // Separate from replicas: an assignment made from a mirror entry has this set and an empty
  // replica list. The field starts at version 14, so an update re-encoded at version 11 has no
  // place for it.
  std::optional<PartitionMirrorConfig> mirror;
  static constexpr auto fields() {
    using S = PartitionAssignment;
    return std::tuple{Field<&S::id>{"id"}, Field<&S::replicas>{"replicas"},
                      Field<&S::mirror>{"mirror", since(14)}};
  }
  friend bool operator==(const PartitionAssignment&, const PartitionAssignment&) = default;
};

// The short form of a layout: counts only, with no partition ids or replica lists, which
// ReplicaAssigned spells out instead. A default-made value declares zero partitions.
struct ReplicaParams {
  static constexpr std::string_view kName = "ReplicaParams";
  std::uint32_t partitions = 0;
  std::uint32_t replication_factor = 0;
  bool ignore_rack = false;
  static constexpr auto fields() {
    using S = ReplicaParams;
    return std::tuple{Field<&S::partitions>{"partitions"},
                      Field<&S::replication_factor>{"replication_factor"},
                      Field<&S::ignore_rack>{"ignore_rack"}};
  }
  friend bool operator==(const ReplicaParams&, const ReplicaParams&) = default;
};

// Has no mirror name of its own, since the name stands once in MirrorRemote for all its entries.
// PartitionMirrorRemote needs the name together with id and both texts, so an entry alone is not
// enough to build one.
struct RemoteMirrorEntry {
  static constexpr std::string_view kName = "RemoteMirrorEntry";
  std::int32_t id = 0;
  std::string text_a;
  std::string text_b;
  static constexpr auto fields() {
    using S = RemoteMirrorEntry;
    return std::tuple{Field<&S::id>{"id"}, Field<&S::text_a>{"text_a"},
                      Field<&S::text_b>{"text_b"}};
  }
  friend bool operator==(const RemoteMirrorEntry&, const RemoteMirrorEntry&) = default;
};

// Unlike RemoteMirrorEntry, each entry names its own mirror, so one home topic can list entries
// with different names.
struct HomeMirrorEntry {
  static constexpr std::string_view kName = "HomeMirrorEntry";
  std::string name;
  std::string text;
  bool flag = false;
  static constexpr auto fields() {
    using S = HomeMirrorEntry;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::text>{"text"},
                      Field<&S::flag>{"flag", since(18)}};
  }
  friend bool operator==(const HomeMirrorEntry&, const HomeMirrorEntry&) = default;
};

struct MirrorRemote {
  static constexpr std::string_view kName = "Remote";
  std::string name;
  std::vector<RemoteMirrorEntry> entries;
  // One flag for the whole config. RemoteMirrorEntry has none, whereas on the home side both
  // MirrorHome and each of its entries carry one.
  bool flag = false;
  static constexpr auto fields() {
    using S = MirrorRemote;
    return std::tuple{Field<&S::name>{"name"}, Field<&S::entries>{"entries"},
                      Field<&S::flag>{"flag", since(18)}};
  }
  friend bool operator==(const MirrorRemote&, const MirrorRemote&) = default;
};

// Holds no name: on this side the names are in the entries. Both flags start at version 18, so
// below it the config is just the list of name and text pairs.
struct MirrorHome {
  static constexpr std::string_view kName = "Home";
  std::vector<HomeMirrorEntry> entries;
  bool flag = false;
  static constexpr auto fields() {
    using S = MirrorHome;
    return std::tuple{Field<&S::entries>{"entries"}, Field<&S::flag>{"flag", since(18)}};
  }
  friend bool operator==(const MirrorHome&, const MirrorHome&) = default;
};

using MirrorConfig = std::variant<MirrorRemote, MirrorHome>;

template <>
struct VariantInfo<MirrorConfig> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "MirrorConfig";
  static constexpr const char* kTarget = target::kTopic;
  static constexpr std::array<Tag, 2> kTags = {0, 1};
};

struct ReplicaAssigned {
  static constexpr std::string_view kName = "Assigned";
  // ReplicaAssigned, ReplicaComputed and ReplicaMirror each set kTuple and wrap exactly one
  // member. The wrapper gives each alternative of ReplicaSpec a type and a kName of its own,
  // whatever its payload is.
  static constexpr bool kTuple = true;
  std::vector<PartitionAssignment> assignments;
  static constexpr auto fields() {
    return std::tuple{Field<&ReplicaAssigned::assignments>{"assignments"}};
  }
  friend bool operator==(const ReplicaAssigned&, const ReplicaAssigned&) = default;
};

struct ReplicaComputed {
  static constexpr std::string_view kName = "Computed";
  static constexpr bool kTuple = true;
  ReplicaParams params;
  static constexpr auto fields() { return std::tuple{Field<&ReplicaComputed::params>{"params"}}; }
  friend bool operator==(const ReplicaComputed&, const ReplicaComputed&) = default;
};

struct ReplicaMirror {
  static constexpr std::string_view kName = "Mirror";
  static constexpr bool kTuple = true;
  MirrorConfig config;
  static constexpr auto fields() { return std::tuple{Field<&ReplicaMirror::config>{"config"}}; }
  friend bool operator==(const ReplicaMirror&, const ReplicaMirror&) = default;
};

using ReplicaSpec = std::variant<ReplicaAssigned, ReplicaComputed, ReplicaMirror>;

// Tags follow the order of the alternatives: 0 for Assigned, 1 for Computed, 2 for Mirror. A new
// layout has to be appended to both lists, because a tag already in use must keep its meaning for
// peers.
template <>
struct VariantInfo<ReplicaSpec> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "ReplicaSpec";
  static constexpr const char* kTarget = target::kTopic;
  static constexpr std::array<Tag, 3> kTags = {0, 1, 2};
};

// ---- settings shared with partitions ----------------------------------------

// The one cleanup policy the wire knows: tag 0 with a uint32 payload.
struct CleanupSegment {
  static constexpr std::string_view kName = "Segment";
  std::uint32_t value = 0;
  static constexpr auto fields() { return std::tuple{Field<&CleanupSegment::value>{"value"}}; }
  friend bool operator==(const CleanupSegment&, const CleanupSegment&) = default;
};

using CleanupPolicy = std::variant<CleanupSegment>;

// With a single alternative this is still a variant, so the tag is part of the format. A second
// policy would need an alternative and a tag at the same position.
template <>
struct VariantInfo<CleanupPolicy> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "CleanupPolicy";
  static constexpr const char* kTarget = target::kTopic;
  static constexpr std::array<Tag, 1> kTags = {0};
};

// Each limit is optional on its own, so an absent limit stays distinct from a limit of 0, also
// when two values are compared.
struct StorageLimits {
  static constexpr std::string_view kName = "StorageLimits";
  std::optional<std::uint32_t> limit32;
  std::optional<std::uint64_t> limit64;
  static constexpr auto fields() {
    using S = StorageLimits;
    return std::tuple{Field<&S::limit32>{"limit32"}, Field<&S::limit64>{"limit64"}};
  }
  friend bool operator==(const StorageLimits&, const StorageLimits&) = default;
};

// A topic's compression setting. Not the batch compression kind: here 4 means
// "the producer's own choice" and 5 is zstd.
enum class CompressionAlgorithm : std::uint8_t {
  None = 0,
  Gzip = 1,
  Snappy = 2,
  Lz4 = 3,
  Any = 4,
  Zstd = 5,
};

template <>
struct EnumInfo<CompressionAlgorithm> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "CompressionAlgorithm";
  static constexpr const char* kTarget = target::kTopic;
  using E = CompressionAlgorithm;
  // Pairs each enumerator with its debug name. The array's length is deduced, so a new enumerator
  // left out here raises no compile error; all six are listed now.
  static constexpr std::array kVariants = {
      EnumVariant<E>{E::None, "None"},     EnumVariant<E>{E::Gzip, "Gzip"},
      EnumVariant<E>{E::Snappy, "Snappy"}, EnumVariant<E>{E::Lz4, "Lz4"},
      EnumVariant<E>{E::Any, "Any"},       EnumVariant<E>{E::Zstd, "Zstd"}};
};

// age may be absent while count is a plain number that starts at 0. filter_params is an ordered
// map, so its keys are unique and are walked in sorted order, whatever order they were inserted
// in.
struct DedupSettings {
  static constexpr std::string_view kName = "DedupSettings";
  std::uint64_t count = 0;
  std::optional<platform::Duration> age;
  std::string filter_module;
  std::map<std::string, std::string> filter_params;
  static constexpr auto fields() {
    using S = DedupSettings;
    return std::tuple{Field<&S::count>{"count"}, Field<&S::age>{"age"},
                      Field<&S::filter_module>{"filter_module"},
                      Field<&S::filter_params>{"filter_params"}};
  }
  friend bool operator==(const DedupSettings&, const DedupSettings&) = default;
};

// ---- the topic's spec and status --------------------------------------------

struct TopicSettings {
  static constexpr std::string_view kName = "TopicSettings";
  // Set explicitly because a default-made variant would hold its first alternative,
  // ReplicaAssigned. A fresh spec is a computed layout with zero partitions instead.
  ReplicaSpec replicas = ReplicaComputed{};
  std::optional<CleanupPolicy> cleanup_policy;
  std::optional<StorageLimits> storage;
  // Any, not None, is the starting value, so a spec whose version has no compression field (below
  // 6) still reads as the producer's choice rather than as uncompressed.
  CompressionAlgorithm compression = CompressionAlgorithm::Any;
  std::optional<DedupSettings> deduplication;
  bool system = false;
  static constexpr auto fields() {
    using S = TopicSettings;
    // The since() versions rise down the list, so an older version carries a prefix of it. At
    // version 11, the one the older watch response is re-encoded at, replicas, cleanup_policy,
    // storage and compression are present (3, 4 and 6 are reached), while deduplication (12) and
    // system (13) are not and keep their defaults.
    return std::tuple{Field<&S::replicas>{"replicas"},
                      Field<&S::cleanup_policy>{"cleanup_policy", since(3)},
                      Field<&S::storage>{"storage", since(4)},
                      Field<&S::compression>{"compression", since(6)},
                      Field<&S::deduplication>{"deduplication", since(12)},
                      Field<&S::system>{"system", since(13)}};
  }
  friend bool operator==(const TopicSettings&, const TopicSettings&) = default;
};

// Gives the schema the upper bound 5 for a one-byte value. TopicState stores the plain byte and
// names this type only in its Field entry, so code that sets resolution directly goes past the
// schema's bound.
struct TopicResolution : RangedU8<TopicResolution> {
  static constexpr std::string_view kName = "TopicResolution";
  static constexpr std::uint8_t kMax = 5;
  static constexpr const char* kTarget = target::kTopic;
};

struct TopicState {
  static constexpr std::string_view kName = "TopicState";
  std::uint8_t resolution = 0;
  std::map<std::uint32_t, std::vector<std::int32_t>> replica_map;
  std::map<std::uint32_t, PartitionMirrorConfig> mirror_map;
  std::string reason;
  static constexpr auto fields() {
    using S = TopicState;
    // The second template argument makes the codec treat this byte as a TopicResolution instead of
    // a plain uint8. Note that reason follows a versioned field: below version 14 it comes
    // straight after replica_map, from 14 on after mirror_map.
    return std::tuple{Field<&S::resolution, TopicResolution>{"resolution"},
                      Field<&S::replica_map>{"replica_map"},
                      Field<&S::mirror_map>{"mirror_map", since(14)}, Field<&S::reason>{"reason"}};
  }
  friend bool operator==(const TopicState&, const TopicState&) = default;
};

// Ties the topic types into the generic watch code. downcast compares kLabel with the envelope's
// label, exactly and with case, and only on a match decodes a WatchUpdate whose objects hold Spec
// and Status. Changing the label would make topic updates come back as nullopt.
struct TopicKind {
  static constexpr std::string_view kLabel = "Topic";
  using Spec = TopicSettings;
  using Status = TopicState;
};
using TopicObject = MetadataObject<TopicKind>;

// The number of partitions the replica settings declare: the assignments, the
// computed count, or the mirror entries.
std::int32_t partition_count(const TopicSettings& spec);

// One assignment per mirror entry, in entry order: id = the entry's position,
// no replicas, and the mirror setting made from the entry (and the config).
std::vector<PartitionAssignment> home_mirror_partition_assignments(
    const std::vector<HomeMirrorEntry>& entries);
// Takes the whole config because the entries lack the mirror name. Three entries give assignments
// with ids 0, 1 and 2; these positions are not the int32 id that each entry carries itself.
std::vector<PartitionAssignment> remote_mirror_partition_assignments(const MirrorRemote& config);

}  // namespace fluvio::codec
