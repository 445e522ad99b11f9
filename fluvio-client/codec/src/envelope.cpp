#include "fluvio/codec/envelope.hpp"

namespace fluvio::codec {

RequestHeader request_header_new(std::uint16_t api_key) {
  return RequestHeader{api_key, 1, 1, "dummy"};
}

namespace detail {

Status check_frame_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    return invalid_input(fmt::format("message of {} bytes is too large for one frame", size));
  }
  return {};
}

void trace_frame_header() {
  FLUVIO_TRACE_F(target::kFrame, (platform::log::Fields{{"size", "encoding data with write size"}}),
                 "");
}

void trace_frame_body(std::string_view type_name, ApiVersion ver, std::size_t size,
                      const std::string& header_pretty) {
  BRISK_TRACE(target::kRequest, "encoding kf request: fluvio::codec::{} version: {}, len: {}",
              type_name, ver, size);
  BRISK_TRACE(target::kRequest, "encoding request header: {}", header_pretty);
}

void trace_frame_request(const std::string& body_pretty) {
  BRISK_TRACE(target::kRequest, "encoding request: {}", body_pretty);
}

}  // namespace detail

Result<std::optional<Bytes>> frame_decode(std::vector<std::uint8_t>& buffer) {
  const std::size_t have = buffer.size();
  if (have == 0) return std::optional<Bytes>{};
  if (have < 4) {
    FLUVIO_TRACE(target::kFrame,
                 "Decoder received raw bytes len: {} less than 4 not enough for size", have);
    return std::optional<Bytes>{};
  }
  Reader r{std::span<const std::uint8_t>(buffer.data(), 4)};
  std::int32_t size = 0;
  BRISK_TRY(decode(size, r, 0));
  FLUVIO_TRACE(target::kFrame, "Decoder: received buffer: {}, message size: {}", have, size);
  if (size < 0 || size >= INT32_MAX - 3) {
    return invalid_data(fmt::format("invalid frame size: {}", size));
  }
  // Computed in 64 bits: size + 4 is below 2^31 here, but the buffered
  // count is not bounded by anything.
  const std::uint64_t total = static_cast<std::uint64_t>(size) + 4;
  if (have < total) {
    FLUVIO_TRACE(target::kFrame, "Decoder buffer len: {} is less than packet+4: {}, waiting", have,
                 total);
    return std::optional<Bytes>{};
  }
  FLUVIO_TRACE(target::kFrame, "Decoder: all packets are in buffer len: {}, excess {}", total,
               have - total);
  auto frame = Bytes::copy_from(std::span<const std::uint8_t>(buffer.data() + 4, size));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace fluvio::codec
