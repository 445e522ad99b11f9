// The older watch response form (versions 10 and below), which names the kind
// only by its label and carries the update inline. It is decoded with the
// kind's schema and encoded again at version 11, so that everything after the
// decoder sees the same TypeBuffer as for a newer response.
#include "fluvio/codec/classic_watch.hpp"

#include <fmt/format.h>

#include "fluvio/codec/trace.hpp"

namespace fluvio::codec {

using platform::log::Fields;

namespace {

constexpr ApiVersion kClassicReencodeVersion = 11;

template <class Kind>
Status reencode(TypeBuffer& out, const WatchUpdate<Kind>& update, ApiVersion ver) {
  BRISK_DEBUG_F(target::kWatch,
                (Fields{{"ty", std::string(Kind::kLabel)}, {"version", std::to_string(ver)}}),
                "decoding as classical");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(write_size(update, kClassicReencodeVersion));
  BRISK_DEBUG_F(target::kWatch, (Fields{{"version", std::to_string(kClassicReencodeVersion)}}),
                "encoding class api encoding");
  BRISK_TRY(encode(update, bytes, kClassicReencodeVersion));
  BRISK_TRACE_F(target::kWatch, (Fields{{"len", std::to_string(bytes.size())}}),
                "encoding as bytes");
  out.version = kClassicReencodeVersion;
  out.ty = std::string(Kind::kLabel);
  out.buf.inner = Bytes::from_vector(std::move(bytes));
  return {};
}

struct Detected {
  std::string_view label;
  const char* trace;
  std::size_t index;  // alternative of ClassicWatchUpdate
};

// The labels in the order they are tried, with the event each logs; SpuGroup
// logs the custom-SPU event.
constexpr Detected kKinds[] = {
    {SpuKind::kLabel, "detected spu", 1},
    {TopicKind::kLabel, "detected topic", 0},
    {SpuGroupKind::kLabel, "detected custom spu", 5},
    {CustomSpuKind::kLabel, "detected custom spu", 2},
    {PartitionKind::kLabel, "detected partition", 4},
    {TableFormatKind::kLabel, "detected tableformat", 6},
    {SmartModuleObjectKind::kLabel, "detected smartmodule", 3},
};

template <std::size_t I>
Result<ClassicWatchUpdate> decode_alternative(std::size_t index, Reader& r, ApiVersion ver) {
  if constexpr (I + 1 < std::variant_size_v<ClassicWatchUpdate>) {
    if (index != I) return decode_alternative<I + 1>(index, r, ver);
  }
  using Update = std::variant_alternative_t<I, ClassicWatchUpdate>;
  // At a negative version the update is empty and nothing is read: its
  // fields all start at version 0.
  auto u = decode_from<Update>(r, ver);
  BRISK_TRY(u);
  return ClassicWatchUpdate{std::in_place_index<I>, std::move(*u)};
}

}  // namespace

Result<ClassicWatchUpdate> decode_classic_watch_update(Reader& r, ApiVersion ver,
                                                       std::string_view label) {
  for (const auto& k : kKinds) {
    if (k.label == label) {
      BRISK_TRACE(target::kWatch, "{}", k.trace);
      return decode_alternative<0>(k.index, r, ver);
    }
  }
  return platform::unexpected(
      Error::custom(platform::IoKind::InvalidData, fmt::format("invalid object type {}", label)));
}

Status decode_classic_watch_response(TypeBuffer& out, Reader& r, ApiVersion ver) {
  std::string label;
  BRISK_TRY(decode(label, r, ver));
  BRISK_TRACE_F(target::kWatch, (Fields{{"typ", label}}), "decoded type");
  auto update = decode_classic_watch_update(r, ver, label);
  BRISK_TRY(update);
  return std::visit(
      [&](const auto& u) {
        using Kind = typename std::decay_t<decltype(u)>::KindType;
        return reencode<Kind>(out, u, ver);
      },
      *update);
}

}  // namespace fluvio::codec
