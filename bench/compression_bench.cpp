// Batch compression and decompression speed per kind at 16 KiB, 256 KiB and
// 1 MiB of encoded records, beside memcpy of the same bytes in the same run.
// Bytes per second are of the uncompressed records in both directions; the
// counter "ratio" is compressed size / uncompressed size. No log sink.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fluvio/codec/buffer.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/compression/compress.hpp"

namespace {

using namespace fluvio;
using compression::Compression;

// Records like the daemon's: JSON readings of about 100 bytes, varied
// numbers, as an encoded record list cut to `size` bytes.
std::vector<std::uint8_t> records_of(std::size_t size) {
  std::mt19937 rng(42);
  std::vector<codec::Record> records;
  std::size_t total = 4;
  while (total < size) {
    codec::Record r;
    const std::string v = "{\"grid_w\":" + std::to_string(rng() % 20000) +
                          ",\"pv_w\":" + std::to_string(rng() % 9000) +
                          ",\"battery_soc\":" + std::to_string(rng() % 101) +
                          ",\"ts\":\"2026-12-16T13:" + std::to_string(rng() % 60) + ":00Z\"}";
    r.value = codec::RecordBytes::from(v);
    r.offset_delta = static_cast<std::int64_t>(records.size());
    total += codec::record_write_size(r);
    records.push_back(std::move(r));
  }
  std::vector<std::uint8_t> out;
  codec::Writer w(out);
  (void)codec::encode_record_list(records, w);
  out.resize(size);
  return out;
}

void BM_Memcpy(benchmark::State& state) {
  const auto input = records_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(input.size());
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Compress(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));
  const auto input = records_of(static_cast<std::size_t>(state.range(1)));
  std::size_t packed = 0;
  for (auto _ : state) {
    auto out = compression::compress(kind, input);
    packed = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["ratio"] = double(packed) / double(input.size());
  state.SetLabel(std::string(codec::compression_display(kind)));
}

void BM_Decompress(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));
  const auto input = records_of(static_cast<std::size_t>(state.range(1)));
  const auto packed = *compression::compress(kind, input);
  for (auto _ : state) {
    auto out = compression::decompress(kind, packed);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetLabel(std::string(codec::compression_display(kind)));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind <= 4; ++kind) {
    for (int size : {16 << 10, 256 << 10, 1 << 20}) b->Args({kind, size});
  }
}

BENCHMARK(BM_Memcpy)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_Compress)->Apply(Sizes);
BENCHMARK(BM_Decompress)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
