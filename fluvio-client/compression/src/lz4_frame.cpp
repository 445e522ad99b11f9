// LZ4 frames through lz4frame's streaming calls. The block size is ours to
// choose from the input length: the one-shot frame compressor would pick
// the smallest block size that holds the input instead.
#include <lz4frame.h>

#include <memory>

#include "codecs.hpp"

namespace fluvio::compression::detail {

namespace {

LZ4F_blockSizeID_t block_size_for(std::size_t n) {
  if (n <= std::size_t{64} * 1024) return LZ4F_max64KB;    // BD 0x40
  if (n <= std::size_t{256} * 1024) return LZ4F_max256KB;  // BD 0x50
  return LZ4F_max4MB;                                      // BD 0x70
}

struct Lz4CctxFree {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct Lz4DctxFree {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

}  // namespace

Result<Bytes> lz4_compress(Input input) {
  LZ4F_cctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION))) {
    return platform::unexpected(CompressionError::lz4("cannot create a compression context"));
  }
  std::unique_ptr<LZ4F_cctx, Lz4CctxFree> cctx(raw);

  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block_size_for(input.size());
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.compressionLevel = 0;  // the library's default
  // Blocks go straight from the input to the output, with no copy into a
  // block-sized staging buffer; the frame is the same either way.
  prefs.autoFlush = 1;

  Bytes out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &prefs));
  std::size_t used = 0;
  auto check = [](std::size_t rc) -> Result<std::size_t> {
    if (LZ4F_isError(rc)) return platform::unexpected(CompressionError::lz4(LZ4F_getErrorName(rc)));
    return rc;
  };
  auto n = check(LZ4F_compressBegin(cctx.get(), out.data(), out.size(), &prefs));
  BRISK_TRY(n);
  used += *n;
  n = check(LZ4F_compressUpdate(cctx.get(), out.data() + used, out.size() - used, input.data(),
                                input.size(), nullptr));
  BRISK_TRY(n);
  used += *n;
  n = check(LZ4F_compressEnd(cctx.get(), out.data() + used, out.size() - used, nullptr));
  BRISK_TRY(n);
  used += *n;
  out.resize(used);
  return out;
}

// One decompression context per thread, reset for every batch: a frame of
// 4 MiB blocks makes the context allocate block-sized buffers, which a new
// context per batch would allocate (and fault in) every time.
static LZ4F_dctx* thread_dctx() {
  thread_local std::unique_ptr<LZ4F_dctx, Lz4DctxFree> dctx = [] {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) raw = nullptr;
    return std::unique_ptr<LZ4F_dctx, Lz4DctxFree>(raw);
  }();
  if (dctx) LZ4F_resetDecompressionContext(dctx.get());
  return dctx.get();
}

Result<Bytes> lz4_decompress(Input input, std::size_t limit) {
  LZ4F_dctx* dctx = thread_dctx();
  if (!dctx) return corrupt("lz4: cannot create a decompression context");

  BoundedOutput out(limit, input.size() * 4);
  std::size_t at = 0;
  std::size_t hint = 1;  // 0 once a frame has ended
  while (true) {
    auto room = out.room();
    if (room.empty()) return over_limit(limit);
    std::size_t dst_len = room.size();
    std::size_t src_len = input.size() - at;
    // The decoder never writes more than dst_len, whatever the frame claims.
    const std::size_t rc =
        LZ4F_decompress(dctx, room.data(), &dst_len, input.data() + at, &src_len, nullptr);
    if (LZ4F_isError(rc)) return corrupt(std::string("lz4: ") + LZ4F_getErrorName(rc));
    at += src_len;
    out.commit(dst_len);
    if (out.over_limit()) return over_limit(limit);
    // A call without input after a frame's end would report the header of
    // a next frame as wanted: only calls that moved say where we are.
    const bool moved = src_len > 0 || dst_len > 0;
    if (moved) hint = rc;
    // Done when every input byte is in and the decoder had nothing more to
    // give; a frame that ends with the input may be followed by another.
    if (at == input.size() && dst_len < room.size()) break;
    if (!moved) return corrupt("lz4: decoder made no progress");
  }
  if (hint != 0) return truncated("lz4: unexpected end of frame");
  return std::move(out).finish();
}

}  // namespace fluvio::compression::detail
