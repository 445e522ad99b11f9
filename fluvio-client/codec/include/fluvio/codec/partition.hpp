// Partition objects of the metadata watch: which SPU leads a partition and
// which hold replicas (PartitionSettings), how far each replica has got
// (PartitionState), and the store key made from the object's name.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/ranged_u8.hpp"
#include "fluvio/codec/topic.hpp"
#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kPartition = "fluvio::codec::partition";
}

struct PartitionSettings {
  static constexpr std::string_view kName = "PartitionSettings";
  std::int32_t leader = 0;  // SPU id of the leader
  std::vector<std::int32_t> replicas;
  std::optional<CleanupPolicy> cleanup_policy;
  std::optional<StorageLimits> storage;
  CompressionAlgorithm compression = CompressionAlgorithm::Any;
  std::optional<DedupSettings> deduplication;
  bool system = false;
  std::optional<PartitionMirrorConfig> mirror;
  static constexpr auto fields() {
    using S = PartitionSettings;
    // The cleanup policy starts one version later than in a topic's spec.
    return std::tuple{Field<&S::leader>{"leader"},
                      Field<&S::replicas>{"replicas"},
                      Field<&S::cleanup_policy>{"cleanup_policy", since(4)},
                      Field<&S::storage>{"storage", since(4)},
                      Field<&S::compression>{"compression", since(6)},
                      Field<&S::deduplication>{"deduplication", since(12)},
                      Field<&S::system>{"system", since(13)},
                      Field<&S::mirror>{"mirror", since(14)}};
  }
  friend bool operator==(const PartitionSettings&, const PartitionSettings&) = default;
};

struct ReplicaProgress {
  static constexpr std::string_view kName = "ReplicaProgress";
  std::int32_t spu = -1;
  std::int64_t hw = -1;
  std::int64_t leo = -1;
  static constexpr auto fields() {
    using S = ReplicaProgress;
    return std::tuple{Field<&S::spu>{"spu"}, Field<&S::hw>{"hw"}, Field<&S::leo>{"leo"}};
  }
  friend bool operator==(const ReplicaProgress&, const ReplicaProgress&) = default;
};

struct PartitionResolution : RangedU8<PartitionResolution> {
  static constexpr std::string_view kName = "PartitionResolution";
  static constexpr std::uint8_t kMax = 3;
  static constexpr const char* kTarget = target::kPartition;
};

struct PartitionState {
  static constexpr std::string_view kName = "PartitionState";
  std::uint8_t resolution = 0;
  ReplicaProgress leader;
  std::uint32_t lsr = 0;
  std::vector<ReplicaProgress> replicas;
  std::int64_t size = -2;
  bool is_being_deleted = false;
  std::int64_t base_offset = 0;
  static constexpr auto fields() {
    using S = PartitionState;
    // is_being_deleted has no gate although it follows the gated size.
    return std::tuple{Field<&S::resolution, PartitionResolution>{"resolution"},
                      Field<&S::leader>{"leader"},
                      Field<&S::lsr>{"lsr"},
                      Field<&S::replicas>{"replicas"},
                      Field<&S::size>{"size", since(5)},
                      Field<&S::is_being_deleted>{"is_being_deleted"},
                      Field<&S::base_offset>{"base_offset", since(16)}};
  }
  friend bool operator==(const PartitionState&, const PartitionState&) = default;
};

struct PartitionKind {
  static constexpr std::string_view kLabel = "Partition";
  using Spec = PartitionSettings;
  using Status = PartitionState;
};
using PartitionObject = MetadataObject<PartitionKind>;

// The store key of a partition.
struct PartitionKey {
  std::string topic;
  std::uint32_t partition = 0;

  // (t,0)
  std::string display() const;
  // PartitionKey { topic: "t", partition: 0 }
  std::string debug() const;

  friend bool operator==(const PartitionKey&, const PartitionKey&) = default;
  friend auto operator<=>(const PartitionKey&, const PartitionKey&) = default;
};

struct PartitionEntry {
  PartitionKey key;
  PartitionSettings spec;
  PartitionState status;
  friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

// Splits the object's name at its last hyphen into topic and partition
// number; an unparsable name fails with InvalidData "problem converting:
// invalid partition syntax: <name>".
Result<PartitionEntry> partition_key_from_name(PartitionObject object);

}  // namespace fluvio::codec
