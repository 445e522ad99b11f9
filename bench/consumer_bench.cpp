// Consumer throughput: records per second taken from a consumer stream
// while a simulated leader pushes pre-encoded fetch responses (1000 records
// of 100 bytes per batch, one batch per response), per compression kind,
// against the batch decoder's own rate on the same batches: the two run in
// alternating turns in the same run, and `ratio_to_decoder` is the median
// of the turns' ratios (min and max beside it). Also the process's
// allocations per response taken (`allocs_per_response`, the simulated
// leader's included). No log sink is installed: the figures are without
// logging. Goal: the uncompressed consumer at 0.8 of the decoder or more,
// printed beside the figure.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cluster_sim/sim_peer.hpp"
#include "consumer_turns.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/compression/batch_records.hpp"
#include "fluvio/compression/compress.hpp"
#include "fluvio/consumer/stream.hpp"
#include "process_allocs.hpp"
#include "testing/client_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace consumer = fluvio::consumer;
namespace transport = fluvio::transport;
using codec::Compression;
using namespace std::chrono_literals;

constexpr std::size_t kRecordsPerBatch = 1000;
constexpr std::size_t kResponsesPerRound = 16;
constexpr std::size_t kRoundsPerTurn = 40;
constexpr int kTurns = 7;

using bench_consumer::make_batch;
using bench_consumer::take;

void BM_BatchDecoder(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));
  const auto batch = make_batch(kind, kRecordsPerBatch);
  std::size_t records = 0;
  for (auto _ : state) {
    fluvio::compression::BatchIterator it({batch});
    while (auto item = fluvio::compression::decode_batch_records(it)) {
      auto& decoded = std::get<fluvio::compression::DecodedBatch>(*item);
      for (auto& r : decoded.records) benchmark::DoNotOptimize(r.value.size());
      records += decoded.records.size();
    }
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// The consumer's tasks end by themselves once the leader goes. Two threads
// that keep a handler's follow-up work on its own thread, as the daemon's
// cluster runtime runs: spread over both threads, each response's bytes and
// the task taking them hop between processors.
class Client : public testbed::ClientRuntime {
 public:
  Client() : testbed::ClientRuntime(2, WindDown::Graceful, 1) {}
};

asio::awaitable<transport::TResult<transport::NegotiatedSocket>> connect_to(std::string address) {
  transport::ConnectorConfig c;
  c.address = std::move(address);
  c.client_id = "fluvio";
  c.connector = std::make_unique<transport::TcpConnector>();
  auto op = transport::connect(std::move(c));
  co_return co_await std::move(op);
}

asio::awaitable<transport::TResult<consumer::FetchStream>> open_fetch(transport::RequestSocket s) {
  codec::StreamFetchRequest req;
  req.topic = "t";
  auto op = transport::open_fetch_stream(s.socket(), *s.config(), std::move(req), 23);
  co_return co_await std::move(op);
}

void BM_Consumer(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));

  // The response body once, pushed as it is for every response.
  codec::StreamFetchResponse resp;
  resp.topic = "t";
  resp.stream_id = 1;
  resp.partition.records.batches.push_back(make_batch(kind, kRecordsPerBatch));
  // The decoder's turn decodes a round's worth of the same batch.
  const std::vector<codec::Batch<codec::RawRecords>> round(kResponsesPerRound,
                                                           resp.partition.records.batches[0]);
  std::vector<std::uint8_t> body;
  (void)codec::encode(resp, body, 23);

  testbed::SimPeer sim;
  std::mutex mu;
  std::shared_ptr<testbed::SimConnection> conn;
  std::int32_t cid = 0;
  std::promise<void> fetched;
  sim.on(codec::api_key::kStreamFetch, [&](const auto& c, const testbed::SimRequest& r) {
    std::lock_guard l(mu);
    conn = c;
    cid = r.correlation_id;
    fetched.set_value();
  });
  sim.on(codec::api_key::kUpdateOffsets, [](const auto& c, const testbed::SimRequest& r) {
    c->reply_message(r, codec::UpdateOffsetsResponse{});
  });

  std::size_t records = 0;
  std::size_t rounds = 0;
  double consumer_secs = 0;
  std::uint64_t allocs = 0;
  std::vector<double> ratios;
  {
    Client client;
    platform::TaskTracker tasks;
    auto n = client.run(connect_to(sim.address()));
    // Read under the stream's budget, as the pool's fetch connections are.
    auto budget = consumer::make_fetch_budget();
    auto options = n->config->multiplexer_options();
    options.read_budget = budget;
    auto mux = transport::new_multiplexer(std::move(n->socket), options);
    transport::RequestSocket socket(n->versions, std::move(mux), n->config);
    {
      auto stream = client.run(open_fetch(socket));
      fetched.get_future().wait();
      auto [tx, rx] = platform::bounded_queue<consumer::OffsetTaskMessage>(100);
      std::vector<consumer::OpenedPartition> parts;
      parts.push_back(consumer::OpenedPartition{
          0, 0, std::nullopt, std::move(*stream), socket, tx, std::move(rx),
          std::make_shared<consumer::OffsetManager>(consumer::OffsetCommitMode::None, 10s, tx),
          nullptr});
      { auto released = std::move(tx); }
      auto s = consumer::ConsumerStream::start(client.ioc.get_executor(), std::move(parts), budget,
                                               tasks);
      // One round always in flight ahead of the one being taken, so that
      // the figure is the consumer's rate, not a round trip per round. The
      // frame is made once and shared by every send: a remote leader costs
      // this process nothing, and copying 100 KB three times per response
      // on the thread that then takes the round was most of what the
      // figure measured.
      const auto frame =
          std::make_shared<const std::vector<std::uint8_t>>(testbed::response_frame(cid, body));
      // Written by the leader's own thread: written by the bench's thread,
      // which then starts the take, the copy into the socket would come
      // before every round's take.
      auto push_round = [&] {
        sim.post([&] {
          for (std::size_t i = 0; i < kResponsesPerRound; ++i) conn->write_shared(frame);
        });
      };
      push_round();
      for (auto _ : state) {
        for (int turn = 0; turn < kTurns; ++turn) {
          double decoder_secs = 0;
          for (std::size_t i = 0; i < kRoundsPerTurn; ++i)
            decoder_secs +=
                kResponsesPerRound * kRecordsPerBatch / bench_consumer::decoder_rate(round);
          const auto start = std::chrono::steady_clock::now();
          const auto allocs_at_start = bench_allocs::count();
          std::size_t taken = 0;
          for (std::size_t i = 0; i < kRoundsPerTurn; ++i) {
            push_round();
            taken += client.run(take(&s, kResponsesPerRound * kRecordsPerBatch));
          }
          allocs += bench_allocs::count() - allocs_at_start;
          const double secs =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          records += taken;
          consumer_secs += secs;
          rounds += kRoundsPerTurn;
          ratios.push_back(
              static_cast<double>(taken) / secs /
              (static_cast<double>(kRoundsPerTurn * kResponsesPerRound * kRecordsPerBatch) /
               decoder_secs));
        }
      }
      client.run(take(&s, kResponsesPerRound * kRecordsPerBatch));  // the round still in flight
    }
    tasks.close();
    client.run(tasks.wait());
  }
  state.counters["records_per_second"] = static_cast<double>(records) / consumer_secs;
  // The process's: the leader pushing the round is counted too.
  state.counters["allocs_per_response"] =
      static_cast<double>(allocs) / static_cast<double>(rounds * kResponsesPerRound);
  const auto r = bench_consumer::spread(ratios);
  state.counters["ratio_to_decoder"] = r.median;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_max"] = r.max;
}

}  // namespace

BENCHMARK(BM_BatchDecoder)->DenseRange(0, 4)->ArgName("compression");
BENCHMARK(BM_Consumer)->DenseRange(0, 4)->ArgName("compression")->Iterations(1)->UseRealTime();

namespace {

// Prints the usual table, then the consumer's ratios to the decoder (the
// median of the turns, and their spread) beside the goal, which the
// uncompressed consumer must meet.
constexpr double kGoal = 0.8;

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto& c = run.counters;
      auto it = c.find("ratio_to_decoder");
      if (it == c.end()) continue;
      ratios_[run.benchmark_name()] = {c.at("ratio_min").value, it->second.value,
                                       c.at("ratio_max").value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %6s %6s %6s %8s %5s\n", "goal: consumer / decoder", "min", "median", "max",
                "goal", "met");
    for (const auto& [name, r] : ratios_) {
      const bool uncompressed = name.find("compression:0") != std::string::npos;
      std::printf("%-44s %6.3f %6.3f %6.3f %8s %5s\n", name.c_str(), r.min, r.median, r.max,
                  uncompressed ? ">= 0.8" : "-",
                  uncompressed ? (r.median >= kGoal ? "yes" : "NO") : "");
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, bench_consumer::Spread> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
