// SPU group objects, known only to the older watch form. The daemon never
// watches them; the field names describe what the positions hold.
#pragma once

#include "fluvio/codec/spu.hpp"

namespace fluvio::codec {

// Each string has its own presence, and the whole struct is optional in SpuGroupSettings. A
// missing struct and one with both strings missing are thus different values.
struct SpuGroupEndpoints {
  static constexpr std::string_view kName = "SpuGroupEndpoints";
  std::optional<std::string> first;
  std::optional<std::string> second;
  static constexpr auto fields() {
    using S = SpuGroupEndpoints;
    return std::tuple{Field<&S::first>{"first"}, Field<&S::second>{"second"}};
  }
  friend bool operator==(const SpuGroupEndpoints&, const SpuGroupEndpoints&) = default;
};

// Kept in a vector, not a map, so the order of pairs and any repeated keys survive. Two groups
// with the same pairs in another order compare unequal.
struct SpuGroupPair {
  static constexpr std::string_view kName = "SpuGroupPair";
  std::string key;
  std::string value;
  static constexpr auto fields() {
    using S = SpuGroupPair;
    return std::tuple{Field<&S::key>{"key"}, Field<&S::value>{"value"}};
  }
  friend bool operator==(const SpuGroupPair&, const SpuGroupPair&) = default;
};

struct SpuGroupSettings {
  static constexpr std::string_view kName = "SpuGroupSettings";
  std::uint16_t replicas = 0;
  std::int32_t min_id = 0;
  std::optional<std::string> rack;
  // Two nested optionals give three states: nothing, an outer value with nothing inside, and a
  // number. Each layer is part of the wire layout, so flattening them would misread this field and
  // shift endpoints and pairs after it.
  std::optional<std::optional<std::uint16_t>> storage;
  std::optional<SpuGroupEndpoints> endpoints;
  std::vector<SpuGroupPair> pairs;
  // No entry has a version mark, so the layout is the same at each version.
  static constexpr auto fields() {
    using S = SpuGroupSettings;
    return std::tuple{Field<&S::replicas>{"replicas"},   Field<&S::min_id>{"min_id"},
                      Field<&S::rack>{"rack"},           Field<&S::storage>{"storage"},
                      Field<&S::endpoints>{"endpoints"}, Field<&S::pairs>{"pairs"}};
  }
  friend bool operator==(const SpuGroupSettings&, const SpuGroupSettings&) = default;
};

// Uses the log target declared in spu.hpp, so this header defines none of its own.
struct SpuGroupStatusResolution : RangedU8<SpuGroupStatusResolution> {
  static constexpr std::string_view kName = "SpuGroupStatusResolution";
  static constexpr std::uint8_t kMax = 2;
  static constexpr const char* kTarget = target::kSpu;
};

struct SpuGroupState {
  static constexpr std::string_view kName = "SpuGroupState";
  std::uint8_t resolution = 0;
  // Optional, so a missing reason stays distinct from an empty one in memory.
  std::optional<std::string> reason;
  static constexpr auto fields() {
    using S = SpuGroupState;
    return std::tuple{Field<&S::resolution, SpuGroupStatusResolution>{"resolution"},
                      Field<&S::reason>{"reason"}};
  }
  friend bool operator==(const SpuGroupState&, const SpuGroupState&) = default;
};

struct SpuGroupKind {
  static constexpr std::string_view kLabel = "SpuGroup";
  using Spec = SpuGroupSettings;
  using Status = SpuGroupState;
};

}  // namespace fluvio::codec
