// The client core's costs: a metadata look-up on a cache of 10,000 topics
// (found, and absent on a filled cache), next to the bare hash-map search
// under the cache's lock; how late an unrelated 1 ms timer on a two-worker
// executor runs while a full sync of 300,000 topics meets look-ups (counter
// max_late_ms; look-ups that wait for the sync must leave their threads to
// the timer, so it stays near the figure without look-ups); and the time
// from connect_cluster to the first
// full sync of all three caches against the simulated controller on
// loopback, as a multiple of one bare TCP round trip on loopback measured in
// the same run (counter rtt_multiple). A look-up run is 1000 look-ups from one
// coroutine on the client's thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/core/client.hpp"
#include "fluvio/core/lookup.hpp"
#include "testing/run_to_end.hpp"
#include "testing/watch_reverse.hpp"

namespace {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace core = fluvio::core;
using Clock = std::chrono::steady_clock;

constexpr int kTopics = 10000;
constexpr int kLookupsPerRun = 1000;

struct ClientThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~ClientThread() {
    guard.reset();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!ioc.stopped() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ioc.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return testbed::run_to_end(ioc, std::move(op));
  }
};

std::vector<core::TopicStoreObject> topics(int n) {
  std::vector<core::TopicStoreObject> all;
  all.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    core::TopicStoreObject o;
    o.key = "topic-" + std::to_string(i);
    o.spec.replicas = codec::ReplicaComputed{codec::ReplicaParams{1, 1, false}};
    all.push_back(std::move(o));
  }
  return all;
}

std::shared_ptr<core::TopicCache> filled_cache() {
  auto cache = core::TopicCache::create();
  asio::io_context io;
  asio::co_spawn(io, cache->replace_all_objects(topics(kTopics)), asio::detached);
  io.run();
  return cache;
}

asio::awaitable<int> lookups(std::shared_ptr<const core::TopicCache> cache, bool present) {
  int found = 0;
  for (int i = 0; i < kLookupsPerRun; ++i) {
    std::string key = (present ? "topic-" : "absent-") + std::to_string((i * 7919) % kTopics);
    auto looking = core::lookup_by_key<codec::TopicKind>(cache, std::move(key));
    auto r = co_await std::move(looking);
    if (r && *r) ++found;
  }
  co_return found;
}

void BM_Lookup(benchmark::State& state, bool present) {
  auto cache = filled_cache();
  ClientThread client;
  for (auto _ : state) benchmark::DoNotOptimize(client.run(lookups(cache, present)));
  state.SetItemsProcessed(state.iterations() * kLookupsPerRun);
}
void BM_LookupFound(benchmark::State& state) { BM_Lookup(state, true); }
void BM_LookupAbsent(benchmark::State& state) { BM_Lookup(state, false); }

void BM_FindObjectOnly(benchmark::State& state) {
  auto cache = filled_cache();
  int i = 0;
  for (auto _ : state) {
    std::optional<core::TopicStoreObject> r;
    cache->try_read_object("topic-" + std::to_string((i++ * 7919) % kTopics),
                           [&r](const core::TopicStoreObject& o) { r = o; });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

asio::awaitable<void> lookups_until(std::shared_ptr<const core::TopicCache> cache,
                                    std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; !stop->load(); ++i) {
    std::string key = "topic-" + std::to_string((i * 7919) % 1000);
    auto looking = core::lookup_by_key<codec::TopicKind>(cache, std::move(key));
    // The found topic is not needed: the look-ups are the load.
    [[maybe_unused]] auto found = co_await std::move(looking);
    // A look-up that finds the lock free does not suspend: let the others in.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// Ticks every millisecond and records how much later than asked it ran.
asio::awaitable<void> ticker(std::shared_ptr<std::atomic<bool>> stop,
                             std::shared_ptr<std::atomic<std::int64_t>> max_late_us) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop->load()) {
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    t.expires_at(due);
    co_await t.async_wait(asio::use_awaitable);
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due);
    if (late.count() > max_late_us->load()) max_late_us->store(late.count());
  }
}

// Arg 0: no look-ups; 1: four look-up loops beside the sync.
void BM_TimerDuringFullSync(benchmark::State& state) {
  constexpr int kSyncTopics = 300000;
  const bool with_lookups = state.range(0) != 0;
  std::int64_t worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = core::TopicCache::create();
    {
      asio::io_context io;
      asio::co_spawn(io, cache->replace_all_objects(topics(1000)), asio::detached);
      io.run();
    }
    auto incoming = topics(kSyncTopics);
    asio::io_context ioc(2);
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> workers;
    workers.reserve(2);
    for (int i = 0; i < 2; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto max_late_us = std::make_shared<std::atomic<std::int64_t>>(0);
    asio::co_spawn(ioc, ticker(stop, max_late_us), asio::detached);
    if (with_lookups)
      for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, lookups_until(cache, stop), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    max_late_us->store(0);
    state.ResumeTiming();

    auto syncing = cache->replace_all_objects(std::move(incoming));
    asio::co_spawn(ioc, std::move(syncing), asio::use_future).get();

    state.PauseTiming();
    stop->store(true);
    guard.reset();
    for (auto& w : workers) w.join();
    worst = std::max(worst, max_late_us->load());
    state.ResumeTiming();
  }
  state.counters["max_late_ms"] = double(worst) / 1000.0;
}

// One bare TCP round trip of 8 bytes on loopback, in seconds.
double loopback_round_trip() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread echo([&] {
    auto s = acceptor.accept();
    s.set_option(asio::ip::tcp::no_delay(true));
    std::array<char, 8> b{};
    boost::system::error_code ec;
    while (asio::read(s, asio::buffer(b), ec) == b.size() && !ec) asio::write(s, asio::buffer(b));
  });
  asio::ip::tcp::socket c(ioc);
  c.connect(acceptor.local_endpoint());
  c.set_option(asio::ip::tcp::no_delay(true));
  std::array<char, 8> b{};
  constexpr int kTrips = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    asio::write(c, asio::buffer(b));
    asio::read(c, asio::buffer(b));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count() / kTrips;
  c.close();
  echo.join();
  return secs;
}

asio::awaitable<core::AnyResult<std::shared_ptr<core::FluvioClient>>> connect(std::string address) {
  core::ClusterConnectConfig config;
  config.address = std::move(address);
  auto connecting = core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

void BM_ConnectToFirstFullSync(benchmark::State& state) {
  testbed::SimPeer sim;
  sim.on(1004, [](const std::shared_ptr<testbed::SimConnection>& c, const testbed::SimRequest& r) {
    auto req = testbed::decode_request<codec::ObjectApiWatchRequest>(r);
    if (!req) return;
    const auto v = r.api_version;
    if (req->inner.ty == "SPU") {
      codec::WatchUpdate<codec::SpuKind> u;
      u.all_objects.resize(1);
      u.all_objects[0].name = "spu-0";
      c->reply_message(r, codec::watch_response(u, v));
    } else if (req->inner.ty == "Partition") {
      codec::WatchUpdate<codec::PartitionKind> u;
      u.all_objects.resize(1);
      u.all_objects[0].name = "t-0";
      c->reply_message(r, codec::watch_response(u, v));
    } else {
      codec::WatchUpdate<codec::TopicKind> u;
      u.all_objects.resize(1);
      u.all_objects[0].name = "t";
      c->reply_message(r, codec::watch_response(u, v));
    }
  });
  const double rtt = loopback_round_trip();
  ClientThread client;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto c = client.run(connect(sim.address()));
    if (!c) {
      state.SkipWithError("connect failed");
      break;
    }
    const auto& md = (*c)->metadata();
    while (md.spus->change_number() == 0 || md.partitions->change_number() == 0 ||
           md.topics->change_number() == 0)
      std::this_thread::yield();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
    state.PauseTiming();
    c = platform::unexpected(core::AnyError::msg("released"));
    state.ResumeTiming();
  }
  state.counters["rtt_us"] = rtt * 1e6;
  if (state.iterations() > 0)
    state.counters["rtt_multiple"] = total / double(state.iterations()) / rtt;
}

}  // namespace

BENCHMARK(BM_LookupFound)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAbsent)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindObjectOnly)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TimerDuringFullSync)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectToFirstFullSync)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
