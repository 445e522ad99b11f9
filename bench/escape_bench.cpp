// The three writers of quoted text, on one MiB: a text's debug form, a JSON
// string as the energy-server requests carry it, and a record's byte string
// as the trace lines show it. "plain" text has one byte to escape every 4 KiB
// (a command's payload); "dense" text one every 16 bytes (log-like lines).
// Bytes per second are of the input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvale_hems_rpc/json.hpp"
#include "fluvio/codec/debug.hpp"
#include "platform/debug.hpp"

namespace {

constexpr std::size_t kMiB = 1u << 20;

std::string text_of(std::size_t escape_every) {
  std::string s;
  s.reserve(kMiB);
  for (std::size_t i = 0; s.size() < kMiB; ++i) {
    if (i % escape_every == escape_every - 1) {
      s += (i / escape_every) % 2 ? '"' : '\n';
    } else {
      s += static_cast<char>('a' + i % 26);
    }
  }
  return s;
}

const std::string& input(const benchmark::State& state) {
  static const std::string plain = text_of(4096);
  static const std::string dense = text_of(16);
  return state.range(0) ? dense : plain;
}

void BM_DebugStr(benchmark::State& state) {
  const std::string& s = input(state);
  for (auto _ : state) benchmark::DoNotOptimize(platform::debug_str(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_JsonString(benchmark::State& state) {
  const nlohmann::json v = input(state);
  for (auto _ : state) benchmark::DoNotOptimize(corvale_hems_rpc::compact_json(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input(state).size()));
}

void BM_ByteString(benchmark::State& state) {
  const std::string& s = input(state);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
  for (auto _ : state) {
    fluvio::codec::DebugOut out;
    fluvio::codec::debug_byte_string(out, bytes);
    benchmark::DoNotOptimize(out.take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_DebugStr)->ArgName("dense")->Arg(0)->Arg(1);
BENCHMARK(BM_JsonString)->ArgName("dense")->Arg(0)->Arg(1);
BENCHMARK(BM_ByteString)->ArgName("dense")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
