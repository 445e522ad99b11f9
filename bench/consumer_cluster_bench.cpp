// The consumer through the whole client: connect_cluster and open_consumer
// against the simulated cluster, whose leader paces every fetch stream (the
// next response only once the last one's position is reported), and the
// records of 1, 8 and 64 partitions taken as fast as they come. The same
// records in every case (batches of 1000 records of 100 bytes, split evenly
// over the partitions), taken from the beginning; a turn opens a consumer,
// takes them all and releases it, and is timed from the open's return to
// the last record. The reference, the batch decoder alone on the same
// batches, runs in the turn before each consumer turn, so that the figures
// are ratios of neighbouring turns on a busy machine.
//
// Goals: every count at 0.6 of the decoder or more, and the rate at 64
// partitions at 0.8 of the rate at 1 or more (both the median of the
// turns), printed beside the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cluster_sim/sim_cluster.hpp"
#include "consumer_turns.hpp"
#include "fluvio/consumer/consumer.hpp"
#include "fluvio/core/client.hpp"
#include "testing/client_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace consumer = fluvio::consumer;
namespace core = fluvio::core;
using codec::Compression;

constexpr std::size_t kRecordsPerBatch = 1000;
constexpr std::size_t kBatches = 320;  // 32 MB of records a turn
constexpr int kTurns = 5;
constexpr std::uint32_t kCounts[] = {1, 8, 64};
constexpr double kRatioGoal = 0.6;
constexpr double kScaleGoal = 0.8;

std::string topic_of(std::uint32_t partitions) { return "p" + std::to_string(partitions); }

asio::awaitable<core::AnyResult<std::shared_ptr<core::FluvioClient>>> connect(std::string address) {
  core::ClusterConnectConfig config;
  config.address = std::move(address);
  auto connecting = core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

asio::awaitable<core::AnyResult<consumer::ConsumerStream>> open(
    std::shared_ptr<core::FluvioClient> client, std::string topic, platform::TaskTracker tasks) {
  consumer::ConsumerSettingsBuilder b;
  b.topic(std::move(topic))
      .offset_start(consumer::Offset::from_beginning(0))
      .offset_strategy(consumer::OffsetCommitMode::None);
  auto opening = consumer::open_consumer(*client, *b.build(), std::move(tasks));
  co_return co_await std::move(opening);
}

// The records taken per second in one turn.
double consumer_rate(testbed::ClientRuntime& rt, const std::shared_ptr<core::FluvioClient>& client,
                     std::uint32_t partitions) {
  platform::TaskTracker tasks;
  double rate = 0;
  {
    auto s = rt.run(open(client, topic_of(partitions), tasks));
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().display().c_str());
      std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t want = kBatches * kRecordsPerBatch;
    const std::size_t got = rt.run(bench_consumer::take(&*s, want));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != want) {
      std::fprintf(stderr, "took %zu records of %zu\n", got, want);
      std::abort();
    }
    rate = static_cast<double>(got) / secs;
  }
  tasks.close();
  rt.run(tasks.wait());
  return rate;
}

struct Figures {
  std::map<std::uint32_t, bench_consumer::Spread> ratio, rate;
  bench_consumer::Spread scale;
};
Figures& figures() {
  static Figures f;
  return f;
}

void BM_ConsumerThroughClient(benchmark::State& state) {
  std::vector<testbed::SimTopic> topics;
  for (auto p : kCounts) topics.push_back({topic_of(p), p});
  testbed::SimCluster cluster(testbed::SimCluster::Options{.topics = topics});
  // The batches each turn's records come in, and the decoder's share of them.
  std::vector<codec::Batch<codec::RawRecords>> batches;
  for (std::size_t i = 0; i < kBatches; ++i)
    batches.push_back(bench_consumer::make_batch(Compression::None, kRecordsPerBatch));
  for (auto p : kCounts) {
    std::vector<std::int64_t> next(p, 0);
    for (std::size_t i = 0; i < kBatches; ++i) {
      const auto part = static_cast<std::uint32_t>(i % p);
      auto b = batches[i];
      b.base_offset = next[part];
      next[part] += static_cast<std::int64_t>(kRecordsPerBatch);
      cluster.append_batch(topic_of(p), part, std::move(b));
    }
  }

  testbed::ClientRuntime rt(2, testbed::ClientRuntime::WindDown::Graceful, 1);
  std::map<std::uint32_t, std::vector<double>> ratios, rates;
  std::vector<double> scale;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      // A client per turn, as the daemon has one per connection to the cluster.
      auto client = rt.run(connect(cluster.address()));
      if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().display().c_str());
        std::abort();
      }
      for (auto p : kCounts) {
        const double decoder = bench_consumer::decoder_rate(batches);
        const double rate = consumer_rate(rt, *client, p);
        ratios[p].push_back(rate / decoder);
        rates[p].push_back(rate);
      }
      scale.push_back(rates[64].back() / rates[1].back());
    }
  }
  auto& f = figures();
  for (auto p : kCounts) {
    f.ratio[p] = bench_consumer::spread(ratios[p]);
    f.rate[p] = bench_consumer::spread(rates[p]);
    state.counters["ratio_" + std::to_string(p)] = f.ratio[p].median;
  }
  f.scale = bench_consumer::spread(scale);
  state.counters["rate64_vs_1"] = f.scale.median;
}

}  // namespace

BENCHMARK(BM_ConsumerThroughClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto& f = figures();
  if (!f.ratio.empty()) {
    std::printf("\n%-36s %6s %6s %6s %8s %5s\n", "goal (median of the turns)", "min", "median",
                "max", "goal", "met");
    for (auto p : kCounts) {
      const auto& r = f.ratio.at(p);
      const std::string name = "consumer / decoder, " + std::to_string(p) + " partition(s)";
      std::printf("%-36s %6.3f %6.3f %6.3f %8s %5s\n", name.c_str(), r.min, r.median, r.max,
                  ">= 0.6", r.median >= kRatioGoal ? "yes" : "NO");
    }
    std::printf("%-36s %6.3f %6.3f %6.3f %8s %5s\n", "rate at 64 / rate at 1", f.scale.min,
                f.scale.median, f.scale.max, ">= 0.8", f.scale.median >= kScaleGoal ? "yes" : "NO");
    for (auto p : kCounts)
      std::printf("records per second, %2u partition(s): %.3g (min %.3g, max %.3g)\n", p,
                  f.rate.at(p).median, f.rate.at(p).min, f.rate.at(p).max);
    std::fflush(stdout);
  }
  benchmark::Shutdown();
  return 0;
}
