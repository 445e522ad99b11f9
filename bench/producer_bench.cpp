// The producer against the simulated SPU on loopback (log sink: none).
//
// BM_ProducerThroughput/<kind>: a long-lived producer sending 100-byte
// records, 10,000 per iteration then a flush; records and bytes per second.
// BM_BridgePattern: what the bridge does per message (a new producer, one
// record, flush, release), timed per message: p50 and p99 in microseconds,
// beside one bare produce round trip on the same connection measured in the
// same run (bare_p50_us) and the ratio of the two medians.
// Both count the process's allocations (allocs_per_record, per message),
// the simulated cluster's included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../fluvio-client/core/tests/core_fixture.hpp"
#include "cluster_sim/sim_cluster.hpp"
#include "fluvio/codec/buffer.hpp"
#include "fluvio/core/client.hpp"
#include "fluvio/producer/producer.hpp"
#include "process_allocs.hpp"

namespace {

namespace asio = boost::asio;
using namespace fluvio;
using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerIteration = 10000;
const std::string kValue(100, 'v');

struct Env {
  core_test::ClientRuntime rt{2};
  testbed::SimCluster cluster;
  std::shared_ptr<core::FluvioClient> client;

  Env() : cluster(options()) {
    // A long run: batches are counted, and no request is logged (the log
    // would copy every produce request twice and grow for the whole run).
    cluster.keep_batches(false);
    cluster.spu().peer().keep_requests(false);
    client = *rt.run(connect(cluster.address()));
  }
  ~Env() { client.reset(); }

  static testbed::SimCluster::Options options() {
    testbed::SimCluster::Options o;
    using A = codec::CompressionAlgorithm;
    o.topics = {{"none", 1, A::None},
                {"gzip", 1, A::Gzip},
                {"snappy", 1, A::Snappy},
                {"lz4", 1, A::Lz4},
                {"zstd", 1, A::Zstd}};
    return o;
  }
  static asio::awaitable<core::AnyResult<std::shared_ptr<core::FluvioClient>>> connect(
      std::string address) {
    core::ClusterConnectConfig c;
    c.address = std::move(address);
    auto connecting = core::connect_cluster(std::move(c));
    co_return co_await std::move(connecting);
  }
};

Env& env() {
  static Env* e = new Env();  // lives until the process ends
  return *e;
}

const char* kTopics[] = {"none", "gzip", "snappy", "lz4", "zstd"};

asio::awaitable<core::AnyResult<producer::TopicProducer>> make(
    std::shared_ptr<core::FluvioClient> c, std::string topic) {
  auto creating = producer::topic_producer_with_config(*c, std::move(topic), {});
  co_return co_await std::move(creating);
}

asio::awaitable<bool> send_many(producer::TopicProducer p, int n) {
  for (int i = 0; i < n; ++i) {
    auto sending = p.send(std::nullopt, kValue);
    if (!co_await std::move(sending)) co_return false;
  }
  auto flushing = p.flush();
  co_return static_cast<bool>(co_await std::move(flushing));
}

void BM_ProducerThroughput(benchmark::State& state) {
  auto& e = env();
  const std::string topic = kTopics[state.range(0)];
  auto p = e.rt.run(make(e.client, topic));
  if (!p) {
    state.SkipWithError(p.error().display().c_str());
    return;
  }
  const auto allocs_at_start = bench_allocs::count();
  for (auto _ : state) {
    if (!e.rt.run(send_many(*p, kRecordsPerIteration))) {
      state.SkipWithError("send or flush failed");
      break;
    }
  }
  const auto allocs = bench_allocs::count() - allocs_at_start;
  const std::int64_t records = state.iterations() * kRecordsPerIteration;
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(records * static_cast<std::int64_t>(kValue.size()));
  // The process's: the simulated SPU's are counted too.
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(records, 1));
  state.SetLabel(topic);
}

asio::awaitable<bool> publish(std::shared_ptr<core::FluvioClient> c) {
  auto creating = producer::topic_producer_with_config(*c, "none", {});
  auto p = co_await std::move(creating);
  if (!p) co_return false;
  auto sending = p->send(std::nullopt, kValue);
  if (!co_await std::move(sending)) co_return false;
  auto flushing = p->flush();
  co_return static_cast<bool>(co_await std::move(flushing));
}

codec::ProduceRequest one_record_request() {
  codec::Record r;
  r.value = codec::RecordBytes::from(kValue);
  std::vector<std::uint8_t> encoded;
  codec::Writer w(encoded);
  (void)codec::encode_record_list({r}, w);
  codec::Batch<codec::RawRecords> b;
  b.header.last_offset_delta = 0;
  b.records.bytes = codec::Bytes::from_vector(std::move(encoded));
  codec::PartitionProduceData entry;
  entry.records.batches.push_back(std::move(b));
  codec::TopicProduceData t;
  t.name = "none";
  t.partitions.push_back(std::move(entry));
  codec::ProduceRequest req;
  req.timeout = {1, 500'000'000};
  req.topics.push_back(std::move(t));
  return req;
}

// n bare round trips on the pool's connection to the leader, each timed.
asio::awaitable<std::vector<double>> bare_round_trips(std::shared_ptr<core::FluvioClient> c,
                                                      int n) {
  std::vector<double> us;
  auto starting = core::get_or_start_spu_pool(*c);
  auto pool = co_await std::move(starting);
  if (!pool) co_return us;
  auto connecting = (*pool)->create_serial_socket_from_leader(5001);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return us;
  const auto req = one_record_request();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto sending = socket->send_receive(req);
    if (!co_await std::move(sending)) co_return std::vector<double>{};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

void BM_BridgePattern(benchmark::State& state) {
  auto& e = env();
  if (!e.rt.run(publish(e.client))) {  // the pool and its stores are made once
    state.SkipWithError("publish failed");
    return;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  const auto allocs_at_start = bench_allocs::count();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!e.rt.run(publish(e.client))) {
      state.SkipWithError("publish failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const auto allocs = bench_allocs::count() - allocs_at_start;
  const auto bare = e.rt.run(bare_round_trips(e.client, 500));
  const double p50 = percentile(us, 0.5), bare50 = percentile(bare, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["bare_p50_us"] = bare50;
  state.counters["bare_p99_us"] = percentile(bare, 0.99);
  state.counters["ratio_p50"] = bare50 > 0 ? p50 / bare50 : 0;
  // The process's, per message: the simulated cluster's are counted too.
  state.counters["allocs_per_message"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::size_t>(us.size(), 1));
}

BENCHMARK(BM_ProducerThroughput)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgePattern)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
