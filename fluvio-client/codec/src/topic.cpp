/*
 * Derives partition counts and per-partition assignments from topic settings. The count depends on
 * which replica variant the settings hold, while the two mirror functions turn each configured
 * entry into one assignment and number it by its place in the list.
 */
#include "fluvio/codec/topic.hpp"

namespace fluvio::codec {

namespace {
std::int32_t count_of(std::size_t n) { return static_cast<std::int32_t>(n); }
}  // namespace

std::int32_t partition_count(const TopicSettings& spec) {
  struct Count {
    std::int32_t operator()(const ReplicaAssigned& a) const {
      return count_of(a.assignments.size());
    }
    // The wire field is unsigned; a count above the int32 range comes out
    // negative here, which callers treat like zero.
    std::int32_t operator()(const ReplicaComputed& c) const {
      // For example, 3,000,000,000 partitions come out as -1,294,967,296.
      return static_cast<std::int32_t>(c.params.partitions);
    }
    std::int32_t operator()(const ReplicaMirror& m) const {
      // The generic lambda serves each mirror variant, so a new one needs an entries member with a
      // size.
      return std::visit([](const auto& cfg) { return count_of(cfg.entries.size()); }, m.config);
    }
  };
  return std::visit(Count{}, spec.replicas);
}

std::vector<PartitionAssignment> home_mirror_partition_assignments(
    const std::vector<HomeMirrorEntry>& entries) {
  std::vector<PartitionAssignment> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The index becomes the partition number, so reordering the entries renumbers the partitions.
    // The second member stays empty.
    out.push_back(PartitionAssignment{
        static_cast<std::uint32_t>(i), {}, PartitionMirrorHome{e.name, e.text, e.flag}});
  }
  return out;
}

std::vector<PartitionAssignment> remote_mirror_partition_assignments(const MirrorRemote& config) {
  std::vector<PartitionAssignment> out;
  out.reserve(config.entries.size());
  for (std::size_t i = 0; i < config.entries.size(); ++i) {
    const auto& e = config.entries[i];
    // The name and flag of the shared config are repeated in each assignment; the id and both
    // texts come from the entry itself.
    out.push_back(PartitionAssignment{
        static_cast<std::uint32_t>(i),
        {},
        PartitionMirrorRemote{config.name, e.text_a, e.id, e.text_b, config.flag}});
  }
  return out;
}

}  // namespace fluvio::codec
