// Throughput of the codec's hot paths, each set against memcpy of the same
// bytes measured in the same run: CRC-32C over 1 MiB, and encoding and
// decoding an uncompressed batch of 1 MiB of 100-byte records. The decode
// also counts heap allocations per record (records share the frame's bytes).
// Goals, printed beside the figures: CRC-32C at 0.7 of memcpy or more, and
// batch decode at 2.5 GB/s or more (without a log sink).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fluvio/codec/batch.hpp"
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

// A fetched record set in a shared frame, to batches and then records.
void BM_DecodeBatch(benchmark::State& state) {
  const auto records = records_of_one_mib();
  std::vector<std::uint8_t> encoded;
  if (!encode(set_of(records), encoded, 0)) std::abort();
  const auto frame = Bytes::from_vector(std::move(encoded));
  std::uint64_t allocations = 0, decoded = 0;
  for (auto _ : state) {
    const auto before = bench_allocs::count();
    Reader r(frame);
    auto set = decode_record_set(r, 23);
    if (!set || set->batches.size() != 1) std::abort();
    Reader rr(set->batches[0].records.bytes);
    auto list = decode_record_list(rr);
    if (!list || list->size() != records.size()) std::abort();
    allocations += bench_allocs::count() - before;
    decoded += list->size();
    benchmark::DoNotOptimize(list->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
  state.counters["allocs_per_record"] = double(allocations) / double(decoded);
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

// Prints the usual table, then each figure's ratio to memcpy of the same
// bytes from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = rates_["BM_Memcpy/1048576"];
    if (copy <= 0) return;
    fmt::print("\n{:<22} {:>12} {:>16}\n", "figure", "GB/s", "ratio to memcpy");
    for (const auto& [name, rate] : rates_) {
      fmt::print("{:<22} {:>12.2f} {:>16.3f}\n", name, rate / 1e9, rate / copy);
    }
    const double crc = rates_["BM_Crc32c"] / copy;
    const double decode = rates_["BM_DecodeBatch"] / 1e9;
    fmt::print("\n{:<22} {:>12} {:>12} {:>6}\n", "goal", "figure", "goal", "met");
    fmt::print("{:<22} {:>12.3f} {:>12} {:>6}\n", "CRC-32C / memcpy", crc, ">= 0.7",
               crc >= 0.7 ? "yes" : "NO");
    fmt::print("{:<22} {:>12.2f} {:>12} {:>6}\n", "batch decode GB/s", decode, ">= 2.5",
               decode >= 2.5 ? "yes" : "NO");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
