// The client's stream reader: N small messages arriving in 1-KiB reads. The
// stream is laid out so that no read ends on a value boundary before the
// last one, the case where reparsing the buffer from its start would cost
// O(N^2); the cost per message must stay flat from N = 1,000 to 100,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvale_hems_rpc/rpc/response_stream.hpp"

namespace {

std::string stream_of(std::size_t n) {
  // Each message is exactly 64 bytes; one leading blank keeps every value end
  // at an odd offset, so a 1024-byte read never ends on one.
  std::string s = " ";
  for (std::size_t i = 0; i < n; ++i) {
    std::string m = "{\"id\":" + std::to_string(100000000 + i) +
                    ",\"status\":\"success\",\"params\":{\"w\":1.5,\"p\":\"";
    m += std::string(64 - m.size() - 3, 'x');
    m += "\"}}";
    s += m;
  }
  return s;
}

// Feeds the stream and returns the number of messages delivered.
std::size_t feed_all(const std::string& s) {
  corvale_hems_rpc::ResponseStream stream;
  std::size_t delivered = 0;
  for (std::size_t at = 0; at < s.size(); at += 1024) {
    auto r = stream.feed(std::string_view(s).substr(at, 1024));
    if (r) delivered += r->size();
  }
  return delivered;
}

double ns_per_message(std::size_t n, int repeat) {
  std::string s = stream_of(n);
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (int i = 0; i < repeat; ++i) total += feed_all(s);
  auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(total);
  return ns / double(total);
}

void BM_ReaderParse(benchmark::State& state) {
  std::string s = stream_of(std::size_t(state.range(0)));
  std::size_t messages = 0;
  for (auto _ : state) {
    std::size_t got = feed_all(s);
    if (got != std::size_t(state.range(0))) state.SkipWithError("messages lost");
    messages += got;
  }
  state.SetItemsProcessed(std::int64_t(messages));
  state.SetBytesProcessed(std::int64_t(s.size()) * state.iterations());
  state.counters["ns_per_msg"] = benchmark::Counter(
      double(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ReaderParse)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Both sizes in one run, and the ratio of their cost per message.
void BM_ReaderScaling(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    small = ns_per_message(1000, 100);
    large = ns_per_message(100000, 1);
  }
  state.counters["ns_per_msg_1k"] = small;
  state.counters["ns_per_msg_100k"] = large;
  state.counters["ratio_100k_to_1k"] = large / small;
}
BENCHMARK(BM_ReaderScaling)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
