// The energy server's reply stream: arbitrary bytes cut at arbitrary points.
// The stream reader must give, at every read, exactly what parsing the whole
// buffer again would give (its scanner never misjudging a value, values
// handed on early once enough wait behind an incomplete one), deliver no more
// messages than the bytes could hold, and keep no byte past a complete pass.
// The same reads go to a stream with tiny limits on one value as well, which
// must hold no more than its limits allow whatever it drops or follows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../corvale-hems-rpc/tests/stream_oracle.hpp"
#include "codec_fuzz_util.hpp"
#include "corvale_hems_rpc/rpc/response_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  codec_fuzz::install_sink();
  if (size < 2) return 0;
  // The first two bytes seed the lengths of the reads (1 to 64 bytes).
  std::uint32_t seed = (std::uint32_t{data[0]} << 8) | data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  corvale_hems_rpc::ResponseStream stream;
  constexpr corvale_hems_rpc::ValueLimits kTiny{48, 256};
  corvale_hems_rpc::ResponseStream tiny(kTiny);
  rpc_oracle::ReparseEveryRead oracle;
  std::size_t messages = 0;
  for (std::size_t at = 0; at < text.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, text.size() - at);
    auto got = stream.feed(text.substr(at, n));
    auto want = oracle.feed(text.substr(at, n));
    (void)tiny.feed(text.substr(at, n));
    // The complete values held before the one being received, and that one
    // within its limit and a read.
    if (tiny.buffered() >
        corvale_hems_rpc::ResponseStream::kMaxHeldBytes + kTiny.value_bytes + 256) {
      std::abort();
    }
    at += n;
    if (got.has_value() != want.has_value()) std::abort();
    if (!got) continue;
    if (*got != *want) std::abort();
    if (oracle.complete && stream.buffered() != 0) std::abort();
    messages += got->size();
    codec_fuzz::check_bounded(messages, text.size());
  }
  if (stream.scanner_misses() != 0) std::abort();
  return 0;
}
