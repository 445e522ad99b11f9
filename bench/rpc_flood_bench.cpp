// A flood of small notifications that nobody takes, through the client
// against the simulated energy server on loopback: how much the process
// grows while they wait (the backlog bounds it, whatever the flood's size),
// how many are kept, and how long a call takes with them waiting (behind the
// flood, and once the flood has been read), beside a call with nothing
// waiting. Logging is off, so that only the client's own memory is measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "corvale_hems_rpc/client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "testing/energy_sim.hpp"
#include "testing/run_to_end.hpp"

namespace asio = boost::asio;
using namespace corvale_hems_rpc;

namespace {

using testbed::run;

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Seconds one call takes.
double timed_call(platform::Runtime& rt, const TalvikClient& client) {
  auto began = std::chrono::steady_clock::now();
  auto r = run(rt, talvik_request(client, RpcRequest{std::nullopt, "Energy.GetPowerBalance", {}}));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return r ? s : -1;
}

// Takes the notifications that were kept: how many, and whether they came in
// order with the flood's last one last.
struct Kept {
  std::uint64_t count = 0;
  bool in_order = true;
};
Kept take_kept(const TalvikClient& client, std::uint64_t last_id) {
  Kept k;
  std::uint64_t previous = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(300)) {
    auto n = client.notifications.try_recv();
    if (!n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    k.in_order &= k.count == 0 || n->id > previous;
    previous = n->id;
    ++k.count;
    quiet_since = std::chrono::steady_clock::now();
  }
  k.in_order &= previous == last_id;
  return k;
}

void BM_UntakenNotificationFlood(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  platform::log::set_sink(nullptr);
  platform::Runtime rt(2, 1);
  rt.start();
  testbed::EnergySim sim;
  platform::CancellationToken token;
  ClientTimings timings;
  timings.request_timeout = std::chrono::seconds(60);
  auto connected = run(rt, connect_talvik(sim.address(), token, timings));
  if (!connected) {
    state.SkipWithError("no connection");
    return;
  }
  TalvikClient client = std::move(connected).value();
  // Ids stay clear of the client's own; each message is about 16 bytes.
  std::string flood;
  for (std::uint64_t i = 0; i < count; ++i) {
    flood += "{\"id\":" + std::to_string(100'000'000 + i) + "}";
  }
  for (auto _ : state) {
    double bare = timed_call(rt, client);
    double before = rss_bytes();
    sim.send_raw(flood);
    double behind = timed_call(rt, client);   // its reply comes after the whole flood
    double waiting = timed_call(rt, client);  // the flood untaken, already read
    double grown = rss_bytes() - before;
    state.counters["bytes_received"] = double(flood.size());
    state.counters["rss_growth_per_byte"] = grown / double(flood.size());
    state.counters["bare_call_us"] = bare * 1e6;
    state.counters["call_behind_flood_ms"] = behind * 1e3;
    state.counters["call_with_flood_waiting_us"] = waiting * 1e6;
    if (bare < 0 || behind < 0 || waiting < 0) state.SkipWithError("a call failed");
    // The newest were kept, in order.
    Kept kept = take_kept(client, 100'000'000 + count - 1);
    state.counters["kept"] = double(kept.count);
    if (!kept.in_order) state.SkipWithError("kept notifications out of order");
  }
  token.cancel();
  rt.stop();
  rt.join();
}
BENCHMARK(BM_UntakenNotificationFlood)->Arg(200'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
