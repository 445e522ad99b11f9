// Serial exchanges per second over one multiplexed connection to the
// simulated peer on loopback, with 1, 16 and 256 exchanges in flight, next
// to a bare TCP ping-pong of the same frames with the same number in flight
// measured in the same run (counter bare_ratio = multiplexed rate / bare
// rate), and the client-side allocations per exchange, each beside its goal
// (allocs_goal_max: at most 8 per request in flight; bare_ratio_goal_min: at
// least 0.9 of the bare round trip).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/transport/multiplexer.hpp"
#include "platform/journal.hpp"
#include "process_allocs.hpp"
#include "testing/run_to_end.hpp"

namespace {

namespace asio = boost::asio;
using namespace fluvio::transport;

constexpr std::uint16_t kKey = 7;
constexpr int kBatch = 4096;
// What one request in flight may cost, and how close to a bare TCP round
// trip the multiplexed exchange should come.
constexpr double kAllocsGoal = 8;
constexpr double kBareRatioGoal = 0.9;
const std::vector<std::uint8_t> kBody(32, 'x');

struct Client {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  // Allocations are counted on the client's thread only: the peer runs
  // in-process.
  std::thread thread{[this] {
    bench_allocs::mark_thread();
    ioc.run();
  }};
  ~Client() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  // The CPU time the client's thread has spent so far.
  std::chrono::nanoseconds cpu_time() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return testbed::run_to_end(ioc, std::move(op));
  }
};

// The request frame of every exchange, its correlation id (bytes 8 to 11)
// patched in: a frame is built into a buffer the multiplexer hands back, as
// the message-level calls do, so the figures count the transport's own
// allocations.
const std::vector<std::uint8_t> kFrame = testbed::request_frame(kKey, 0, 0, "bench", kBody);

asio::awaitable<int> mux_worker(std::shared_ptr<MultiplexerSocket> m, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto id = m->next_correlation_id();
    std::vector<std::uint8_t> frame = m->take_frame_buffer();
    frame.assign(kFrame.begin(), kFrame.end());
    for (int b = 0; b < 4; ++b) frame[8 + b] = std::uint8_t(std::uint32_t(id) >> (24 - 8 * b));
    auto op = m->exchange(kKey, id, std::move(frame));
    auto r = co_await std::move(op);
    if (!r) ++failures;
  }
  co_return failures;
}

asio::awaitable<int> mux_batch(std::shared_ptr<MultiplexerSocket> m, int in_flight, int count) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, mux_worker(m, 1), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(std::size_t(in_flight));
  for (int i = 0; i < in_flight; ++i)
    ops.push_back(asio::co_spawn(ex, mux_worker(m, count / in_flight), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors, failures] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  int total = 0;
  for (std::size_t i = 0; i < failures.size(); ++i) total += errors[i] ? 1 : failures[i];
  co_return total;
}

// The same frames as plain ping-pong: write `in_flight` requests, read as
// many replies, repeat.
asio::awaitable<int> bare_batch(asio::ip::tcp::socket* s, int in_flight, int count) {
  std::vector<std::uint8_t> out, in(1 << 16);
  std::size_t have = 0;
  int id = 1;
  for (int done = 0; done < count; done += in_flight) {
    out.clear();
    for (int i = 0; i < in_flight; ++i) {
      auto f = testbed::request_frame(kKey, 0, id++, "bench", kBody);
      out.insert(out.end(), f.begin(), f.end());
    }
    co_await asio::async_write(*s, asio::buffer(out), asio::use_awaitable);
    int replies = 0;
    while (replies < in_flight) {
      std::size_t pos = 0;
      while (have - pos >= 4) {
        const std::size_t n = fluvio::codec::load_be<std::uint32_t>(&in[pos]);
        if (have - pos < n + 4) break;
        pos += n + 4;
        ++replies;
      }
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
      if (replies < in_flight)
        have += co_await s->async_read_some(asio::buffer(in.data() + have, in.size() - have),
                                            asio::use_awaitable);
    }
  }
  co_return 0;
}

asio::awaitable<std::optional<FramedSocket>> connect_to(std::string addr) {
  TcpConnector c;
  auto op = connect_with_connector(addr, c);
  auto r = co_await std::move(op);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<std::shared_ptr<asio::ip::tcp::socket>> connect_bare(std::uint16_t port) {
  auto s = std::make_shared<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
  co_await s->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

void BM_SerialExchanges(benchmark::State& state) {
  const int in_flight = int(state.range(0));
  bench_allocs::only_marked_threads();
  testbed::SimPeer sim;
  sim.on(kKey, [](const auto& c, const testbed::SimRequest& r) {
    c->reply(r.correlation_id, std::vector<std::uint8_t>(r.body.begin(), r.body.end()));
  });
  Client client;
  auto fs = client.run(connect_to(sim.address()));
  if (!fs) {
    state.SkipWithError("connect failed");
    return;
  }
  auto mux = new_multiplexer(std::move(*fs), {std::chrono::seconds(60)});
  auto bare = client.run(connect_bare(sim.port()));

  // Each iteration takes turns in rounds, the multiplexed batch first in one
  // round and the bare one first in the next, so that a change of the
  // machine's load during the run weighs on both alike rather than on
  // whichever ran in that stretch. A round keeps each exchange task busy for
  // at least 16 exchanges, so that starting the tasks stays out of the
  // figures.
  const int round = std::max(256, 16 * in_flight);
  std::chrono::nanoseconds mux_time{0}, bare_time{0};
  std::uint64_t allocs = 0;
  std::int64_t exchanges = 0;
  std::chrono::nanoseconds mux_cpu{0}, bare_cpu{0};
  auto run_mux = [&] {
    const std::uint64_t a0 = bench_allocs::count();
    const auto t0 = std::chrono::steady_clock::now();
    const auto c0 = client.cpu_time();
    const int failures = client.run(mux_batch(mux, in_flight, round));
    mux_cpu += client.cpu_time() - c0;
    mux_time += std::chrono::steady_clock::now() - t0;
    allocs += bench_allocs::count() - a0;
    if (failures) state.SkipWithError("exchange failed");
  };
  auto run_bare = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto c0 = client.cpu_time();
    client.run(bare_batch(bare.get(), in_flight, round));
    bare_cpu += client.cpu_time() - c0;
    bare_time += std::chrono::steady_clock::now() - t0;
  };
  bool mux_first = true;
  for (auto _ : state) {
    for (int done = 0; done < kBatch; done += round) {
      if (mux_first) {
        run_mux();
        state.PauseTiming();
        run_bare();
        state.ResumeTiming();
      } else {
        state.PauseTiming();
        run_bare();
        state.ResumeTiming();
        run_mux();
      }
      mux_first = !mux_first;
      exchanges += round;
    }
  }
  state.SetItemsProcessed(exchanges);
  state.counters["bare_ratio"] = double(bare_time.count()) / double(mux_time.count());
  state.counters["bare_ratio_goal_min"] = kBareRatioGoal;
  state.counters["allocs_per_exchange"] = double(allocs) / double(exchanges);
  state.counters["allocs_goal_max"] = kAllocsGoal;
  state.counters["client_cpu_us"] = double(mux_cpu.count()) / 1e3 / double(exchanges);
  state.counters["bare_client_cpu_us"] = double(bare_cpu.count()) / 1e3 / double(exchanges);
  state.counters["bare_exchanges_per_s"] =
      benchmark::Counter(double(exchanges) / (double(bare_time.count()) / 1e9));
}

BENCHMARK(BM_SerialExchanges)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Counts what the journal sink would send for every record, without sending.
class JournalBytes : public platform::log::Sink {
 public:
  void write(const platform::log::Record& r) override {
    std::lock_guard l(m_);
    buf_.clear();
    platform::encode_journal_record(buf_, r, "brisk-daemon");
    bytes += buf_.size();
    ++records;
  }
  std::mutex m_;
  std::string buf_;
  std::uint64_t bytes = 0, records = 0;
};

// The journal cost of encoding one produce request of 1 MiB of record
// values (1024 text records of 1 KiB, uncompressed) inside its spans, as
// send_and_receive does: every record made inside `send_request` carries
// `req`, the request's whole debug form.
void BM_ProduceRequestJournalBytes(benchmark::State& state) {
  using namespace fluvio::codec;
  std::vector<Record> records(1024);
  for (auto& r : records) r.value = RecordBytes::from(std::string(1024, 'v'));
  std::vector<std::uint8_t> list;
  Writer w(list);
  (void)encode_record_list(records, w);
  Batch<RawRecords> batch;
  batch.records.bytes = Bytes::from_vector(std::move(list));
  PartitionProduceData part;
  part.records.batches.push_back(std::move(batch));
  TopicProduceData topic;
  topic.name = "corvale-hems-event";
  topic.partitions.push_back(std::move(part));
  RequestMessage<ProduceRequest> msg(ProduceRequest{});
  msg.header.api_version = 23;
  msg.request.timeout = platform::Duration{1, 500'000'000};
  msg.request.topics.push_back(std::move(topic));

  auto sink = std::make_shared<JournalBytes>();
  platform::log::set_sink(sink);
  std::vector<std::uint8_t> frame;
  auto op = platform::log::Span().child("send_and_receive", platform::log::Level::Info,
                                        {{"self", "MultiplexerSocket 7"}});
  for (auto _ : state) {
    frame.clear();
    sink->bytes = sink->records = 0;
    (void)fluvio::transport::detail::encode_in_span(op, "fd(7)", msg, frame);
  }
  platform::log::set_sink(nullptr);
  state.counters["frame_bytes"] = double(frame.size());
  state.counters["journal_records"] = double(sink->records);
  state.counters["journal_bytes"] = double(sink->bytes);
  state.counters["journal_bytes_per_frame_byte"] = double(sink->bytes) / double(frame.size());
}

BENCHMARK(BM_ProduceRequestJournalBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
