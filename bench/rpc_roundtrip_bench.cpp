// Request round trips through the client against the simulated energy server
// on loopback, one request in flight, beside a bare TCP ping-pong of the same
// byte sizes measured in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "corvale_hems_rpc/client.hpp"
#include "platform/runtime.hpp"
#include "testing/energy_sim.hpp"
#include "testing/run_to_end.hpp"

namespace asio = boost::asio;
using namespace corvale_hems_rpc;

namespace {

// Each request is built only after the reply to the one before has resumed the coroutine, so one
// request at most is in flight. A failed call does not end the loop; it is left out of the
// returned count, which the caller compares with `n`. The client is held by reference and must
// outlive the coroutine.
asio::awaitable<int> calls(const TalvikClient& client, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    RpcRequest request{std::nullopt, "Energy.GetPowerBalance", std::nullopt};
    auto r = co_await talvik_request(client, std::move(request));
    ok += r.has_value();
  }
  co_return ok;
}

// A blocking ping-pong pair on loopback: the client writes `ask` bytes, the
// server reads them and answers `answer` bytes.
struct PingPong {
  // The thread member starts out empty and is assigned at the end of the constructor, once both
  // ends of the connection exist for it to use.
  int listener = -1, server = -1, client = -1;
  std::thread thread;
  std::size_t ask, answer;

  PingPong(std::size_t a, std::size_t b) : ask(a), answer(b) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into `sa` for the connect below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    step(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), "bind");
    step(listen(listener, 1), "listen");
    socklen_t len = sizeof sa;
    step(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), "getsockname");
    client = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect and then accept, because the kernel completes the connection into the
    // listen backlog before accept is called.
    step(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), "connect");
    server = accept(listener, nullptr, nullptr);
    // Without TCP_NODELAY, small writes could be held back to be merged, and the delay would count
    // as round-trip time.
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread = std::thread([this] {
      std::string in(ask, ' '), out(answer, 'x');
      while (read_exact(server, in.data(), ask)) {
        if (!write_all(server, out.data(), answer)) break;
      }
    });
  }
  // The shutdown makes the server thread's pending read return zero, which ends its loop and lets
  // the join finish. The server descriptor is closed only after the join, since the thread uses it
  // until then.
  ~PingPong() {
    shutdown(client, SHUT_RDWR);
    close(client);
    thread.join();
    close(server);
    close(listener);
  }
  // A step of the set-up: one that fails leaves nothing to measure.
  static void step(int rc, const char* what) {
    if (rc == 0) return;
    std::perror(what);
    std::abort();
  }
  // A stream read may return part of a message, so this loops: 90 bytes may come as 60 and then
  // 30. End of stream and an error both return false.
  static bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = write(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  bool round_trip() {
    std::string out(ask, 'q'), in(answer, ' ');
    return write_all(client, out.data(), ask) && read_exact(client, in.data(), answer);
  }
};

void BM_RoundTrips(benchmark::State& state) {
  platform::Runtime rt(2, 1);
  rt.start();
  testbed::EnergySim sim;
  platform::CancellationToken token;
  auto client = testbed::run_to_end(rt.executor(), connect_talvik(sim.address(), token));
  if (!client) {
    state.SkipWithError("no handshake");
    return;
  }
  // The byte sizes of one exchange as the client and the simulator send them.
  const std::size_t ask =
      FullRpcRequest{100, "Energy.GetPowerBalance", std::nullopt, std::nullopt}.to_json().size();
  // Only the length of this JSON is used: the bare pair sends filler bytes of the same size.
  const std::size_t answer = nlohmann::json{{"id", 100},
                                            {"status", "success"},
                                            {"params", testbed::EnergySim::power_balance_params()}}
                                 .dump()
                                 .size();
  PingPong raw(ask, answer);

  constexpr int kBatch = 2000;
  double client_s = 0, raw_s = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Waiting on the future keeps `client` alive for the coroutine and finishes the client's batch
    // before the bare one starts, so the two timed stretches never overlap.
    auto f = asio::co_spawn(rt.executor(), calls(*client, kBatch), asio::use_future);
    int ok = f.get();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) raw.round_trip();
    auto t2 = std::chrono::steady_clock::now();
    if (ok != kBatch) state.SkipWithError("a call failed");
    client_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    done += kBatch;
  }
  state.counters["client_rt_per_s"] = double(done) / client_s;
  state.counters["tcp_rt_per_s"] = double(done) / raw_s;
  // Both rates share the same `done`, so the ratio of rates reduces to the inverse ratio of times.
  // With 10,000 round trips in 1 s for the client and 0.5 s for TCP, the rates are 10,000 and
  // 20,000 and the ratio is 0.5.
  state.counters["client_to_tcp_ratio"] = raw_s / client_s;
  state.counters["request_bytes"] = double(ask);
  state.counters["reply_bytes"] = double(answer);
  token.cancel();
  client = platform::unexpected(RpcClientError::timeout());  // drop the client before the runtime
  rt.stop();
  rt.join();
}
// Five iterations of 2000 give 10,000 round trips on each side. The time the library reports per
// iteration covers both batches, so the separate rates are found only in the counters.
BENCHMARK(BM_RoundTrips)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
