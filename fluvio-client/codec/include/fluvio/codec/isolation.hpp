// Isolation of a producer or consumer, with its two wire forms: one byte (0
// ReadUncommitted, 1 ReadCommitted) in the stream-fetch request, and an int16
// (1 ReadUncommitted, -1 ReadCommitted) in the produce request.
#pragma once

#include <cstdint>

#include "fluvio/codec/tagged_enum.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kIsolation = "fluvio::codec::isolation";
}

enum class Isolation : std::uint8_t { ReadUncommitted = 0, ReadCommitted = 1 };

template <>
struct EnumInfo<Isolation> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "Isolation";
  static constexpr const char* kTarget = target::kIsolation;
  static constexpr std::array kVariants = {
      EnumVariant<Isolation>{Isolation::ReadUncommitted, "ReadUncommitted"},
      EnumVariant<Isolation>{Isolation::ReadCommitted, "ReadCommitted"}};
};

// The produce request's form.
struct IsolationI16 {
  static std::size_t size(const Isolation&, ApiVersion) { return 2; }
  static Status encode(const Isolation& v, Writer& w, ApiVersion ver) {
    return Codec<std::int16_t>::encode(v == Isolation::ReadCommitted ? -1 : 1, w, ver);
  }
  static Status decode(Isolation& v, Reader& r, ApiVersion ver) {
    std::int16_t n = 0;
    BRISK_TRY(Codec<std::int16_t>::decode(n, r, ver));
    if (n == 1) {
      v = Isolation::ReadUncommitted;
    } else if (n == -1) {
      v = Isolation::ReadCommitted;
    } else {
      return detail::unknown_tag("Isolation", n);
    }
    return {};
  }
  static void debug(DebugOut& out, const Isolation& v) { Codec<Isolation>::debug(out, v); }
};

}  // namespace fluvio::codec
