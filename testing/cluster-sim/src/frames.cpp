// Request and response frames at the byte level, for the peer's replies and
// for tests and benchmarks that exercise the transport below the message
// types. They are written with the codec's writer (big-endian, as every
// field of the wire), and take their bytes as they are.
#include "cluster_sim/sim_peer.hpp"

namespace testbed {

namespace codec = fluvio::codec;

std::vector<std::uint8_t> request_frame(std::uint16_t api_key, std::int16_t api_version,
                                        std::int32_t correlation_id, const std::string& client_id,
                                        std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> f;
  codec::Writer w(f);
  w.put_be<std::uint32_t>(0);  // the count, once the rest is written
  w.put_be<std::uint16_t>(api_key);
  w.put_be<std::uint16_t>(std::uint16_t(api_version));
  w.put_be<std::uint32_t>(std::uint32_t(correlation_id));
  w.put_be<std::uint16_t>(std::uint16_t(client_id.size()));
  w.put(reinterpret_cast<const std::uint8_t*>(client_id.data()), client_id.size());
  w.put(body);
  w.patch_be32(0, std::uint32_t(f.size() - 4));
  return f;
}

std::vector<std::uint8_t> response_frame(std::int32_t correlation_id,
                                         std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(body.size() + 8);
  codec::Writer w(frame);
  w.put_be<std::uint32_t>(std::uint32_t(body.size() + 4));
  w.put_be<std::uint32_t>(std::uint32_t(correlation_id));
  w.put(body);
  return frame;
}

}  // namespace testbed
