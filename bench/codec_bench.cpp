// Throughput of the codec's hot paths: CRC-32C over 1 MiB and encoding and
// decoding an uncompressed batch of 1 MiB of 100-byte records, each beside
// memcpy of the same bytes. The decode, as the consumer does it (the fetched
// record set, then each batch's records into the list handed back), also
// counts heap allocations per record (records share the frame's bytes), and
// is set against a minimal inline decoder of the same frame
// (minimal_decoder.hpp) in alternating turns of the same run, so that a busy
// machine slows both alike. Goal, printed beside the figure: the decode at
// 0.9 of the minimal decoder's rate or more (without a log sink).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/compression/batch_records.hpp"
#include "minimal_decoder.hpp"
#include "platform/crc32c.hpp"
#include "process_allocs.hpp"

namespace {

using namespace fluvio::codec;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kRecordValue = 100;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

std::vector<Record> records_of_one_mib() {
  std::vector<Record> records;
  const auto payload = random_bytes(kMiB);
  for (std::size_t off = 0; off + kRecordValue <= kMiB; off += kRecordValue) {
    Record r;
    r.offset_delta = static_cast<std::int64_t>(records.size());
    r.timestamp_delta = static_cast<std::int64_t>(records.size() % 1000);
    r.value = RecordBytes(Bytes::copy_from(std::span(payload).subspan(off, kRecordValue)));
    records.push_back(std::move(r));
  }
  return records;
}

RecordSet set_of(const std::vector<Record>& records) {
  std::vector<std::uint8_t> list;
  Writer w(list);
  if (!encode_record_list(records, w)) std::abort();
  Batch<RawRecords> b;
  b.header.last_offset_delta = static_cast<std::int32_t>(records.size() - 1);
  b.records.bytes = Bytes::from_vector(std::move(list));
  return RecordSet{{std::move(b)}};
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = random_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

void BM_Crc32c(benchmark::State& state) {
  const auto src = random_bytes(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(platform::crc32c(src));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

// Each path on its own; BM_Crc32c is whichever of them crc32c() picks.
template <bool (*Available)(),
          std::uint32_t (*Extend)(std::uint32_t, const std::uint8_t*, std::size_t)>
void BM_Crc32cPath(benchmark::State& state) {
  if (!Available()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto src = random_bytes(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(Extend(0, src.data(), src.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

bool always() { return true; }

// Records to a record list, the list into a batch with its CRC, the batch
// into a record set: what the producer does for an uncompressed batch.
void BM_EncodeBatch(benchmark::State& state) {
  const auto records = records_of_one_mib();
  std::vector<std::uint8_t> list, out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    list.clear();
    Writer lw(list);
    if (!encode_record_list(records, lw)) std::abort();
    Batch<RawRecords> b;
    b.records.bytes = Bytes::from_vector(std::move(list));
    RecordSet set{{std::move(b)}};
    out.clear();
    Writer w(out);
    if (!encode(set, w, 0)) std::abort();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    list = std::vector<std::uint8_t>();
    list.reserve(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["records"] = static_cast<double>(records.size());
}

// A fetched frame of one record set of 1 MiB of 100-byte records.
fluvio::codec::Bytes frame_of_one_mib(std::size_t& records) {
  const auto list = records_of_one_mib();
  records = list.size();
  std::vector<std::uint8_t> encoded;
  if (!encode(set_of(list), encoded, 0)) std::abort();
  return Bytes::from_vector(std::move(encoded));
}

// The consumer's decode of a fetched frame: the record set, then each
// batch's records into the list it hands back for the next one.
std::size_t decode_as_the_consumer(const Bytes& frame, std::vector<Record>& storage) {
  Reader r(frame);
  auto set = decode_record_set(r, 23);
  if (!set) std::abort();
  std::size_t n = 0;
  for (const auto& batch : set->batches) {
    auto decoded = fluvio::compression::decode_batch(
        batch, fluvio::compression::kMaxDecompressedBatchSize, std::move(storage));
    if (!decoded) std::abort();
    n += decoded->records.size();
    storage = std::move(decoded->records);
  }
  return n;
}

std::size_t decode_minimally(const Bytes& frame, std::vector<Record>& storage) {
  storage.clear();
  if (!bench_decode::decode_frame(frame, storage)) std::abort();
  return storage.size();
}

void BM_DecodeBatch(benchmark::State& state) {
  std::size_t count = 0;
  const auto frame = frame_of_one_mib(count);
  std::vector<Record> storage;
  std::uint64_t allocations = 0, decoded = 0;
  for (auto _ : state) {
    const auto before = bench_allocs::count();
    const std::size_t n = decode_as_the_consumer(frame, storage);
    if (n != count) std::abort();
    allocations += bench_allocs::count() - before;
    decoded += n;
    benchmark::DoNotOptimize(storage.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
  state.counters["allocs_per_record"] = double(allocations) / double(decoded);
}

// Our decode and the minimal one, turn about, each turn long enough to hold
// many frames: the figure is the median of the turns' rate ratios.
void BM_DecodeVsMinimal(benchmark::State& state) {
  std::size_t count = 0;
  const auto frame = frame_of_one_mib(count);
  std::vector<Record> ours, minimal;
  if (decode_as_the_consumer(frame, ours) != count || decode_minimally(frame, minimal) != count ||
      ours != minimal)
    std::abort();
  const auto turn = [&](auto decode, std::vector<Record>& storage) {
    constexpr int kFrames = 40;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      benchmark::DoNotOptimize(decode(frame, storage));
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int t = 0; t < 21; ++t) {
      const double a = turn(decode_as_the_consumer, ours);
      const double b = turn(decode_minimally, minimal);
      ratios.push_back(b / a);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_max"] = ratios.back();
}

BENCHMARK(BM_Memcpy)->Arg(kMiB);
BENCHMARK(BM_Crc32c);
BENCHMARK(BM_Crc32cPath<always, platform::crc32c_portable_extend>)->Name("BM_Crc32cPortable");
BENCHMARK(BM_Crc32cPath<platform::crc32c_hw_available, platform::crc32c_hw_extend>)
    ->Name("BM_Crc32cThreeWay");
BENCHMARK(BM_Crc32cPath<platform::crc32c_clmul_available, platform::crc32c_clmul_extend>)
    ->Name("BM_Crc32cClmul");
BENCHMARK(BM_Crc32cPath<platform::crc32c_avx512_available, platform::crc32c_avx512_extend>)
    ->Name("BM_Crc32cAvx512");
BENCHMARK(BM_EncodeBatch);
BENCHMARK(BM_DecodeBatch);
BENCHMARK(BM_DecodeVsMinimal)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each figure's ratio to memcpy of the same
// bytes from the same run, and the goal.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
      if (auto r = run.counters.find("ratio_median"); r != run.counters.end())
        decode_vs_minimal_ = r->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = rates_["BM_Memcpy/1048576"];
    if (copy > 0) {
      fmt::print("\n{:<22} {:>12} {:>16}\n", "figure", "GB/s", "ratio to memcpy");
      for (const auto& [name, rate] : rates_) {
        fmt::print("{:<22} {:>12.2f} {:>16.3f}\n", name, rate / 1e9, rate / copy);
      }
    }
    fmt::print("\n{:<36} {:>8} {:>8} {:>6}\n", "goal", "figure", "goal", "met");
    fmt::print("{:<36} {:>8.3f} {:>8} {:>6}\n", "batch decode / minimal inline decoder",
               decode_vs_minimal_, ">= 0.9", decode_vs_minimal_ >= 0.9 ? "yes" : "NO");
  }

 private:
  std::map<std::string, double> rates_;
  double decode_vs_minimal_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
