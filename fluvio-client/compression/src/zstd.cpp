// zstd through the streaming API, a new context for every batch. The
// decoder's window is limited to the smallest power of two that holds the
// output limit (64 MiB for the default limit): a frame header cannot make
// it allocate more than a batch may decompress to, and nothing is sized
// from the content size a frame header claims.
#include <zstd.h>

#include <memory>

#include "codecs.hpp"

namespace fluvio::compression::detail {

namespace {

constexpr int kZstdLevel = 1;
// The window sizes a decoder may be given (the library's absolute minimum,
// and its default maximum for streaming decoders).
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;

struct ZstdCctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<Bytes> zstd_compress(Input input) {
  std::unique_ptr<ZSTD_CCtx, ZstdCctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return corrupt("zstd: cannot create a compression context");
  std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) return corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc));

  Bytes out(ZSTD_compressBound(input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  do {
    if (ob.pos == ob.size) {
      out.resize(out.size() + out.size() / 2 + 64);
      ob.dst = out.data();
      ob.size = out.size();
    }
    rc = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(rc)) return corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc));
  } while (rc != 0);
  out.resize(ob.pos);
  return out;
}

Result<Bytes> zstd_decompress(Input input, std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return corrupt("zstd: cannot create a decompression context");
  int window_log = kMinWindowLog;
  while (window_log < kMaxWindowLog && (std::size_t{1} << window_log) < limit) {
    ++window_log;
  }
  const std::size_t set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window_log);
  if (ZSTD_isError(set)) return corrupt(std::string("zstd: ") + ZSTD_getErrorName(set));

  BoundedOutput out(limit, input.size() * 4);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t hint = 1;  // 0 once a frame has ended
  while (true) {
    auto room = out.room();
    if (room.empty()) return over_limit(limit);
    ZSTD_outBuffer ob{room.data(), room.size(), 0};
    const std::size_t before_in = in.pos;
    const std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(rc)) return corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc));
    out.commit(ob.pos);
    if (out.over_limit()) return over_limit(limit);
    // A call without input after a frame's end would report a next frame's
    // header as wanted: only calls that moved say where we are.
    const bool moved = in.pos != before_in || ob.pos > 0;
    if (moved) hint = rc;
    // Done when all input is in and the decoder had nothing more to give
    // (a stream may hold several frames).
    if (in.pos == in.size && ob.pos < ob.size) break;
    if (!moved) return corrupt("zstd: decoder made no progress");
  }
  if (hint != 0) return truncated("zstd: unexpected end of frame");
  return std::move(out).finish();
}

}  // namespace fluvio::compression::detail
