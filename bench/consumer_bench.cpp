// Consumer throughput: records per second taken from a consumer stream
// while a simulated leader pushes pre-encoded fetch responses (1000 records
// of 100 bytes per batch, one batch per response), per compression kind,
// beside the batch decoder's own rate on the same batches measured in the
// same run (`ratio_to_decoder`), and the process's allocations per
// response taken (`allocs_per_response`, the simulated leader's included).
// No log sink is installed: the figures are without logging. Goal: the uncompressed consumer at 0.5
// of the decoder or more, printed beside the figure.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cluster_sim/sim_peer.hpp"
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
constexpr std::size_t kValueBytes = 100;
constexpr std::size_t kResponsesPerRound = 16;

codec::Batch<codec::RawRecords> make_batch(Compression kind) {
  std::vector<codec::Record> records;
  for (std::size_t i = 0; i < kRecordsPerBatch; ++i) {
    codec::Record r;
    std::string v(kValueBytes, 'a');
    for (std::size_t j = 0; j < 8; ++j) v[j] = static_cast<char>('a' + (i >> (j * 3)) % 26);
    r.value = codec::RecordBytes::from(v);
    r.offset_delta = static_cast<std::int64_t>(i);
    records.push_back(std::move(r));
  }
  std::vector<std::uint8_t> list;
  codec::Writer w(list);
  (void)codec::encode_record_list(records, w);
  codec::Batch<codec::RawRecords> b;
  b.header.attributes = static_cast<std::int16_t>(kind);
  b.header.last_offset_delta = static_cast<std::int32_t>(kRecordsPerBatch - 1);
  b.records.bytes =
      codec::Bytes::from_vector(std::move(*fluvio::compression::compress(kind, list)));
  return b;
}

// The decoder's rate per kind, read by the consumer's benchmark of the kind.
std::map<int, double>& decoder_rates() {
  static std::map<int, double> rates;
  return rates;
}

void BM_BatchDecoder(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));
  const auto batch = make_batch(kind);
  std::size_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fluvio::compression::BatchIterator it({batch});
    while (auto item = fluvio::compression::decode_batch_records(it)) {
      auto& decoded = std::get<fluvio::compression::DecodedBatch>(*item);
      for (auto& r : decoded.records) benchmark::DoNotOptimize(r.value.size());
      records += decoded.records.size();
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  decoder_rates()[static_cast<int>(kind)] = static_cast<double>(records) / secs;
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// The consumer's tasks end by themselves once the leader goes. Two threads
// that keep a handler's follow-up work on its own thread, as the daemon's
// cluster runtime runs: spread over both threads, each response's bytes and
// the task taking them hop between processors.
class Client : public testing::ClientRuntime {
 public:
  Client() : testing::ClientRuntime(2, WindDown::Graceful, 1) {}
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

// Takes what is ready without suspending, as a select over the stream does,
// and waits only when nothing is.
asio::awaitable<std::size_t> take(consumer::ConsumerStream* s, std::size_t n) {
  std::size_t got = 0;
  auto count = [&](const consumer::ConsumerItem& item) {
    if (auto* r = std::get_if<consumer::ConsumedRecord>(&item)) {
      benchmark::DoNotOptimize(r->record.value.size());
      ++got;
    }
  };
  while (got < n) {
    if (auto ready = s->try_take()) {
      if (!*ready) break;
      count(**ready);
      continue;
    }
    auto next = s->next();
    auto item = co_await std::move(next);
    if (!item) break;
    count(*item);
  }
  co_return got;
}

void BM_Consumer(benchmark::State& state) {
  const auto kind = static_cast<Compression>(state.range(0));

  // The response body once, pushed as it is for every response.
  codec::StreamFetchResponse resp;
  resp.topic = "t";
  resp.stream_id = 1;
  resp.partition.records.batches.push_back(make_batch(kind));
  std::vector<std::uint8_t> body;
  (void)codec::encode(resp, body, 23);

  testing::SimPeer sim;
  std::mutex mu;
  std::shared_ptr<testing::SimConnection> conn;
  std::int32_t cid = 0;
  std::promise<void> fetched;
  sim.on(codec::api_key::kStreamFetch, [&](const auto& c, const testing::SimRequest& r) {
    std::lock_guard l(mu);
    conn = c;
    cid = r.correlation_id;
    fetched.set_value();
  });
  sim.on(codec::api_key::kUpdateOffsets, [](const auto& c, const testing::SimRequest& r) {
    c->reply_message(r, codec::UpdateOffsetsResponse{});
  });

  std::size_t records = 0;
  double secs = 0;
  std::uint64_t allocs = 0;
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
          std::make_shared<const std::vector<std::uint8_t>>(testing::response_frame(cid, body));
      // Written by the leader's own thread: written by the bench's thread,
      // which then starts the take, the copy into the socket would come
      // before every round's take.
      auto push_round = [&] {
        sim.post([&] {
          for (std::size_t i = 0; i < kResponsesPerRound; ++i) conn->write_shared(frame);
        });
      };
      push_round();
      const auto start = std::chrono::steady_clock::now();
      const auto allocs_at_start = bench_allocs::count();
      for (auto _ : state) {
        push_round();
        records += client.run(take(&s, kResponsesPerRound * kRecordsPerBatch));
      }
      allocs = bench_allocs::count() - allocs_at_start;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      client.run(take(&s, kResponsesPerRound * kRecordsPerBatch));  // the round still in flight
    }
    tasks.close();
    client.run(tasks.wait());
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  // The process's: the leader pushing the round is counted too.
  state.counters["allocs_per_response"] =
      static_cast<double>(allocs) /
      static_cast<double>(static_cast<std::size_t>(state.iterations()) * kResponsesPerRound);
  const auto decoder = decoder_rates().find(static_cast<int>(kind));
  if (decoder != decoder_rates().end() && secs > 0)
    state.counters["ratio_to_decoder"] = static_cast<double>(records) / secs / decoder->second;
}

}  // namespace

BENCHMARK(BM_BatchDecoder)->DenseRange(0, 4)->ArgName("compression");
BENCHMARK(BM_Consumer)->DenseRange(0, 4)->ArgName("compression")->UseRealTime();

namespace {

// Prints the usual table, then the uncompressed consumer's ratio to the
// decoder beside its goal.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("ratio_to_decoder");
      if (it != run.counters.end()) ratios_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %8s %8s %5s\n", "goal: consumer / decoder", "figure", "goal", "met");
    for (const auto& [name, ratio] : ratios_) {
      const bool uncompressed = name.find("compression:0") != std::string::npos;
      std::printf("%-44s %8.3f %8s %5s\n", name.c_str(), ratio, uncompressed ? ">= 0.5" : "-",
                  uncompressed ? (ratio >= 0.5 ? "yes" : "NO") : "");
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
