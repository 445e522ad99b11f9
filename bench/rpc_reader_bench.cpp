// The client's stream reader: N small messages arriving in 1-KiB reads. The
// stream is laid out so that no read ends on a value boundary before the
// last one, the case where reparsing the buffer from its start would cost
// O(N^2); the cost per message must stay flat from N = 1,000 to 100,000.
// And one large reply arriving in 4-KiB reads, where parsing the incomplete
// value again at every read would cost O(size^2): its cost per byte must stay
// near that of a 1-KiB reply of the same shape.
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

// A reply whose params hold `bytes` (about) of records, the shape of a
// large listing: objects of numbers, strings and a nested array.
std::string reply_of(std::size_t bytes) {
  std::string s = "{\"id\":7,\"status\":\"success\",\"params\":{\"items\":[";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += "{\"n\":" + std::to_string(i) + ",\"w\":1234.5,\"name\":\"device " + std::to_string(i) +
         "\",\"on\":true,\"v\":[1,2,3]}";
  }
  return s + "]}}";
}

// Nanoseconds per byte of feeding `text` in 4-KiB reads, best of `repeat`.
double ns_per_byte(const std::string& text, int repeat) {
  double best = 0;
  for (int i = 0; i < repeat; ++i) {
    // Room for the large reply: the scaling of the parse is measured here,
    // not the bound on one value.
    corvale_hems_rpc::ResponseStream stream(corvale_hems_rpc::ValueLimits{64u << 20, 128u << 20});
    std::size_t delivered = 0;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < text.size(); at += 4096) {
      auto r = stream.feed(std::string_view(text).substr(at, 4096));
      if (r) delivered += r->size();
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(delivered);
    if (delivered != 1) return -1;
    if (i == 0 || ns < best) best = ns;
  }
  return best / double(text.size());
}

// One 16-MiB reply against a 1-KiB one, in one run: the ratio of their cost
// per byte (goal: at most 1.5).
void BM_LargeReplyScaling(benchmark::State& state) {
  const std::string small = reply_of(1024);
  const std::string large = reply_of(16u << 20);
  double s = 0, l = 0;
  for (auto _ : state) {
    s = ns_per_byte(small, 2000);
    l = ns_per_byte(large, 3);
  }
  if (s < 0 || l < 0) state.SkipWithError("reply not delivered once");
  state.counters["ns_per_byte_1k"] = s;
  state.counters["ns_per_byte_16m"] = l;
  state.counters["ratio_16m_to_1k"] = l / s;
}
BENCHMARK(BM_LargeReplyScaling)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
