// A one-byte status value that the daemon stores without interpreting: read
// with the tag rules of an enumeration (TRACE "decoded type: {}", then
// "Unknown <Name> type <n>" above its largest value), shown as its number.
//
//   struct TopicResolution : RangedU8<TopicResolution> {
//     static constexpr std::string_view kName = "TopicResolution";
//     static constexpr std::uint8_t kMax = 5;
//     static constexpr const char* kTarget = target::kTopic;
//   };
//   Field<&TopicState::resolution, TopicResolution>{"resolution"}
#pragma once

#include <cstdint>
#include <optional>

#include "fluvio/codec/tagged_enum.hpp"

namespace fluvio::codec {

template <class Tr>
struct RangedU8 {
  using Traits = Tr;
  static std::size_t size(const std::uint8_t&, ApiVersion) { return 1; }
  static Status encode(const std::uint8_t& v, Writer& w, ApiVersion ver) {
    return Codec<std::uint8_t>::encode(v, w, ver);
  }
  static Status decode(std::uint8_t& v, Reader& r, ApiVersion ver) {
    std::uint8_t tag = 0;
    BRISK_TRY(Codec<std::uint8_t>::decode(tag, r, ver));
    BRISK_TRACE(Traits::kTarget, "decoded type: {}", unsigned{tag});
    if (tag > Traits::kMax) return detail::unknown_tag(Traits::kName, tag);
    v = tag;
    return {};
  }
  static void debug(DebugOut& out, const std::uint8_t& v) { Codec<std::uint8_t>::debug(out, v); }
};

}  // namespace fluvio::codec

namespace fluvio::codec {

// An optional one-byte status value: a presence byte, then the value.
template <class Tr>
struct OptionalRangedU8 {
  using Traits = Tr;
  using Inner = RangedU8<Tr>;
  static std::size_t size(const std::optional<std::uint8_t>& v, ApiVersion) { return v ? 2 : 1; }
  static Status encode(const std::optional<std::uint8_t>& v, Writer& w, ApiVersion ver) {
    BRISK_TRY(Codec<bool>::encode(v.has_value(), w, ver));
    if (v) return Inner::encode(*v, w, ver);
    return {};
  }
  static Status decode(std::optional<std::uint8_t>& v, Reader& r, ApiVersion ver) {
    bool present = false;
    BRISK_TRY(Codec<bool>::decode(present, r, ver));
    if (!present) {
      v.reset();
      return {};
    }
    std::uint8_t inner = 0;
    BRISK_TRY(Inner::decode(inner, r, ver));
    v = inner;
    return {};
  }
  static void debug(DebugOut& out, const std::optional<std::uint8_t>& v) {
    Codec<std::optional<std::uint8_t>>::debug(out, v);
  }
};

}  // namespace fluvio::codec
