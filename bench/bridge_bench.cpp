// The whole daemon on loopback, inside the test sandbox (run it through
// testing/sandbox/sandbox-run, Release build): command record -> reply
// published, p50 and p99 over 1000 commands, beside three bare loopback TCP
// round trips measured in the same run (a command needs three: the fetch
// push, the JSON-RPC exchange, the produce); and the daemon idle for 60 s
// with -p 900: resident memory, threads and wake-ups per second.
//
//   sudo build/testing/sandbox/sandbox-run --bind $PWD -- build/bench/bridge_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "peer_program.hpp"
#include "sandbox/sandbox.hpp"

namespace sb = testing::sandbox;
using Clock = std::chrono::steady_clock;

namespace {

std::string build_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

std::string address_of(const std::string& ready) {
  auto rest = ready.substr(ready.find("listening on ") + 13);
  return rest.substr(0, rest.find(' '));
}

// The simulators and a started daemon.
struct Bridge {
  std::unique_ptr<e2e::PeerProgram> energy, cluster;
  pid_t daemon = -1;

  explicit Bridge(const std::string& poll) {
    const std::string b = build_dir();
    energy = std::make_unique<e2e::PeerProgram>(
        std::vector<std::string>{b + "/testing/energy-sim/energy-sim", "--quiet"});
    cluster = std::make_unique<e2e::PeerProgram>(std::vector<std::string>{
        b + "/testing/cluster-sim/cluster-sim", "--quiet", "--topic", "pondmark-command", "--topic",
        "corvale-hems-event", "--topic", "corvale-hems-data"});
    ::unlink("/tmp/briskd.pid");
    sb::run({b + "/brisk-daemon/brisk-daemon", "-t", address_of(energy->ready_line()), "-f",
             address_of(cluster->ready_line()), "-s", "BENCH", "-p", poll});
    daemon = sb::wait_for_pid_file().value_or(-1);
    sb::wait_for_journal_record([](const nlohmann::json& e) {
      return e.value("MESSAGE", "") == "Fluvio loop started and consumer created.";
    });
  }
  ~Bridge() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      sb::wait_for_exit(daemon, std::chrono::seconds(30));
    }
  }
};

// One small request and its answer over loopback TCP, in microseconds.
double loopback_round_trip_us(int rounds) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([l] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[64];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0 || ::write(c, buf, size_t(n)) != n) break;
    }
    ::close(c);
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[64] = "ping";
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (::write(c, buf, 32) != 32) break;
    for (ssize_t got = 0; got < 32;) got += std::max<ssize_t>(0, ::read(c, buf, 32 - size_t(got)));
  }
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  ::close(c);
  echo.join();
  ::close(l);
  return us;
}

void BM_CommandToReply(benchmark::State& state) {
  if (!sb::unavailable_reason().empty()) {
    state.SkipWithError("run it inside testing/sandbox/sandbox-run");
    return;
  }
  Bridge bridge("900");
  bridge.energy->command("reply X.Y success {\"ok\":true}");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  std::vector<double> us;
  std::size_t n = 0;
  for (auto _ : state) {
    ++n;
    auto start = Clock::now();
    bridge.cluster->command("append pondmark-command 0 {\"id\":" + std::to_string(n) +
                            ",\"method\":\"X.Y\"}");
    auto got = bridge.cluster->command("wait-records corvale-hems-event 0 " + std::to_string(n) +
                                       " 30000");
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!got.ok) {
      state.SkipWithError("no reply");
      return;
    }
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["three_loopback_rtt_us"] = 3 * loopback_round_trip_us(2000);
}
BENCHMARK(BM_CommandToReply)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Context switches of every thread of a process so far.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        in >> value;
        total += value;
      }
    }
  }
  return total;
}

long status_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == name) {
      long v = 0;
      in >> v;
      return v;
    }
  }
  return -1;
}

void BM_Idle60s(benchmark::State& state) {
  if (!sb::unavailable_reason().empty()) {
    state.SkipWithError("run it inside testing/sandbox/sandbox-run");
    return;
  }
  Bridge bridge("900");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const long before = context_switches(bridge.daemon);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const long after = context_switches(bridge.daemon);
    state.counters["wakeups_per_s"] = double(after - before) / 60.0;
  }
  state.counters["rss_kib"] = double(status_value(bridge.daemon, "VmRSS:"));
  state.counters["threads"] = double(status_value(bridge.daemon, "Threads:"));
}
BENCHMARK(BM_Idle60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
