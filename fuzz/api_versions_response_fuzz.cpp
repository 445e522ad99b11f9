// The answer to the version query, at any version.
#include <cstdint>

#include "codec_fuzz_util.hpp"
#include "fluvio/codec/api_versions.hpp"

// Decodes everything after the first byte as a response, formats the result or its error, and
// turns a decoded response into a version table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  using namespace fluvio::codec;
  if (size < 1) return 0;
  // Maps the byte to -1 through 3: 7 gives 7 % 5 - 1 = 1.
  const ApiVersion ver = static_cast<ApiVersion>(static_cast<int>(data[0] % 5) - 1);
  auto frame = Bytes::copy_from(std::span<const std::uint8_t>(data + 1, size - 1));
  auto m = decode_api_versions_response(frame, ver);
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  codec_fuzz::check_bounded(m->response.api_keys.size(), size);
  (void)debug_pretty(*m);
  (void)m->response.error_code.display();
  // Moves the response out, so reads of it come before.
  auto versions = versions_from_response(std::move(m->response));
  (void)versions.platform_version.to_string();
  return 0;
}
