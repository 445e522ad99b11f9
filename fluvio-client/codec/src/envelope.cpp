/*
 * Checks and traces outgoing frames and cuts incoming ones out of a receive buffer. A frame is a
 * 4-byte signed length followed by that many bytes. frame_size only inspects the buffered bytes,
 * and frame_decode relies on its answer to copy one body out and drop the frame from the buffer.
 */
#include "fluvio/codec/envelope.hpp"

namespace fluvio::codec {

RequestHeader request_header_new(std::uint16_t api_key) {
  return RequestHeader{api_key, 1, 1, "dummy"};
}

namespace detail {

Status check_frame_size(std::size_t size) {
  // The length must fit the signed 32-bit prefix: 2147483647 passes and 2147483648 is refused.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    return invalid_input(fmt::format("message of {} bytes is too large for one frame", size));
  }
  return {};
}

void trace_frame_header() {
  BRISK_TRACE_F(target::kFrame, (platform::log::Fields{{"size", "encoding data with write size"}}),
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

void detail::trace_frame_size(std::uint32_t len) {
  // The same line as encoding the i32 itself would give.
  BRISK_TRACE(target::kEncoder, detail::IntTexts<std::int32_t>::kEncodeTrace, len);
}

Result<FrameSize> frame_size(std::span<const std::uint8_t> buffered) {
  const std::size_t have = buffered.size();
  if (have == 0) return FrameSize{};
  if (have < 4) {
    BRISK_TRACE(target::kFrame,
                "Decoder received raw bytes len: {} less than 4 not enough for size", have);
    return FrameSize{};
  }
  Reader r{buffered.first(4)};
  std::int32_t size = 0;
  BRISK_TRY(decode(size, r, 0));
  BRISK_TRACE(target::kFrame, "Decoder: received buffer: {}, message size: {}", have, size);
  // The largest size accepted is 2147483643, which makes a total of 2147483647, still within a
  // signed 32-bit count.
  if (size < 0 || size >= INT32_MAX - 3) {
    return invalid_data(fmt::format("invalid frame size: {}", size));
  }
  // size + 4 is below 2^31 here; the buffered count is bounded by nothing.
  const std::uint64_t total = static_cast<std::uint64_t>(size) + 4;
  if (have < total) {
    BRISK_TRACE(target::kFrame, "Decoder buffer len: {} is less than packet+4: {}, waiting", have,
                total);
    // The total is already known here, so the caller can tell how much to wait for: a size of 10
    // with 9 bytes buffered gives 14.
    return FrameSize{static_cast<std::size_t>(total), false};
  }
  BRISK_TRACE(target::kFrame, "Decoder: all packets are in buffer len: {}, excess {}", total,
              have - total);
  return FrameSize{static_cast<std::size_t>(total), true};
}

Result<std::optional<Bytes>> frame_decode(std::vector<std::uint8_t>& buffer) {
  auto fs = frame_size(buffer);
  BRISK_TRY(fs);
  if (!fs->complete) return std::optional<Bytes>{};
  // The body is copied before the erase below, which overwrites or shifts the bytes it came from.
  // A size of 0 gives an empty Bytes inside the optional, which differs from the empty optional
  // for an incomplete frame.
  auto frame = Bytes::copy_from(std::span<const std::uint8_t>(buffer.data() + 4, fs->total - 4));
  // Bytes after the frame move to the front, so the next call starts at the next length prefix.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fs->total));
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace fluvio::codec
