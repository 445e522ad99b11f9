// One encoder and one bounded decoder per compressed kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fluvio/compression/compress.hpp"

namespace fluvio::compression::detail {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

Result<Bytes> gzip_compress(Input input);
Result<Bytes> gzip_decompress(Input input, std::size_t limit);
Result<Bytes> snappy_compress(Input input);
Result<Bytes> snappy_decompress(Input input, std::size_t limit);
Result<Bytes> lz4_compress(Input input);
Result<Bytes> lz4_decompress(Input input, std::size_t limit);
Result<Bytes> zstd_compress(Input input);
Result<Bytes> zstd_decompress(Input input, std::size_t limit);

platform::Unexpected<CompressionError> corrupt(std::string text);
platform::Unexpected<CompressionError> truncated(std::string text);
platform::Unexpected<CompressionError> over_limit(std::size_t limit);
// The text of over_limit's error.
std::string over_limit_text(std::size_t limit);

// Output that grows by steps as a decoder fills it, never past limit + 1
// bytes: the one byte beyond the limit is how a decoder learns that the
// stream is longer than allowed.
class BoundedOutput {
 public:
  BoundedOutput(std::size_t limit, std::size_t expected);

  // Room to write into: at least one byte unless the bound is reached.
  std::span<std::uint8_t> room();
  void commit(std::size_t n) { used_ += n; }
  bool over_limit() const { return used_ > limit_; }
  Bytes finish() &&;

 private:
  Bytes buf_;
  std::size_t used_ = 0;
  std::size_t limit_;
};

}  // namespace fluvio::compression::detail
