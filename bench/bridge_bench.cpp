// The whole daemon on loopback, inside the test sandbox (run it through
// testing/sandbox/sandbox-run, Release build), each figure printed beside its
// goal and whether it meets it:
//  - spaced: one command every 10 ms, 1000 commands, as a device sees them:
//    command record -> reply published, p50 and p99, the daemon's CPU time
//    per command (the process's, over the 1000), and the context switches of
//    all the daemon's threads per command; beside three bare loopback TCP
//    round trips measured in the same run (a command needs three: the fetch
//    push, the JSON-RPC exchange, the produce);
//  - large: commands carrying 1 MB of parameters, in turns with commands of
//    1 KB, spaced: the daemon's CPU time per command of each size;
//  - back to back: each command sent as soon as the previous reply is
//    published, in turns with a bare sender that sends the daemon's own
//    records of the run before (their fields as the daemon sent them) to
//    the journal, synchronously on a connected socket as the daemon's sink
//    does: that rate divided by the records the daemon writes per command is
//    the journal's ceiling, since the daemon sends every record synchronously;
//  - idle for 60 s with -p 900: resident, proportional and private memory,
//    threads and wake-ups per second;
//  - what peers can make it hold: one 64 MB notification, a string of
//    256 MB that never ends, and 90 commands of 2 MB stored before the start
//    at an energy server that answers each after a second: peak resident
//    memory, resident memory once it is over, and whether a command is
//    answered afterwards.
//
//   sudo build/testing/sandbox/sandbox-run --bind $PWD -- build/bench/bridge_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_program.hpp"
#include "sandbox/sandbox.hpp"

namespace sb = testbed::sandbox;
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

  // `before_start` runs once the peers are up, before the daemon starts.
  explicit Bridge(const std::string& poll, const std::function<void(Bridge&)>& before_start = {}) {
    const std::string b = build_dir();
    energy = std::make_unique<e2e::PeerProgram>(
        std::vector<std::string>{b + "/testing/energy-sim/energy-sim", "--quiet"});
    cluster = std::make_unique<e2e::PeerProgram>(std::vector<std::string>{
        b + "/testing/cluster-sim/cluster-sim", "--quiet", "--topic", "pondmark-command", "--topic",
        "corvale-hems-event", "--topic", "corvale-hems-data"});
    if (before_start) before_start(*this);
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

// A step of the loopback set-up: one that fails leaves nothing to measure.
void loopback_step(int rc, const char* what) {
  if (rc == 0) return;
  std::perror(what);
  std::abort();
}

// One small request and its answer over loopback TCP, in microseconds.
double loopback_round_trip_us(int rounds) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  loopback_step(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), "bind");
  loopback_step(::listen(l, 1), "listen");
  loopback_step(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), "getsockname");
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
  loopback_step(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), "connect");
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

// Context switches of every thread of a process so far, voluntary (the
// thread waited: a hand-off) and all, and the voluntary ones per thread name.
struct Switches {
  long voluntary = 0, all = 0;
  std::map<std::string, long> by_thread;
};
Switches context_switches(pid_t pid) {
  Switches s;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string key, name;
    long value = 0;
    while (in >> key) {
      if (key == "Name:") in >> name;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        in >> value;
        s.all += value;
        if (key[0] == 'v') {
          s.voluntary += value;
          s.by_thread[name + " " + t.path().filename().string()] += value;
        }
      }
    }
  }
  return s;
}

// A "Key: value" line of a /proc file of the process, in the file's unit.
long proc_value(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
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

// The CPU time of all of a process's threads so far (ended ones included),
// user and system, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3, utime and stime fields 14 and 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int f = 3; f <= 15 && rest >> field; ++f)
    if (f >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// Sends one command record and waits until its reply is published; the
// time it took in microseconds, or a negative value when no reply came.
// `params`, when given, is the command's parameters (JSON text).
double command_round(Bridge& bridge, std::size_t n, const std::string& params = {}) {
  const auto start = Clock::now();
  bridge.cluster->command("append pondmark-command 0 {\"id\":" + std::to_string(n) +
                          ",\"method\":\"X.Y\"" +
                          (params.empty() ? std::string() : ",\"params\":" + params) + "}");
  auto got =
      bridge.cluster->command("wait-records corvale-hems-event 0 " + std::to_string(n) + " 30000");
  if (!got.ok) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What the measurement itself costs: one console command that the cluster
// simulator answers at once (a wait for records it already holds), in
// microseconds. Every command round sends two console commands.
double console_round_trip_us(Bridge& bridge, std::size_t stored, int rounds) {
  const std::string line = "wait-records corvale-hems-event 0 " + std::to_string(stored) + " 0";
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) bridge.cluster->command(line);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * std::size_t(p) / 100)];
}

// Where a spaced command's time goes: the daemon's records along its way,
// stamped by the kernel as each was sent (_SOURCE_REALTIME_TIMESTAMP), between
// the bench's own send and its sight of the stored reply. Each step's p50 in
// microseconds is printed; a command is counted when every mark was found.
struct Mark {
  const char* step;    // what happened up to this mark
  const char* prefix;  // the message that marks it
  const char* also;    // and a text it must hold, or nullptr
  const char* span;    // and the start of its span path, or nullptr
};
constexpr Mark kMarks[] = {
    {"console, cluster-sim push, fetch decoded", "Received response bytes: ", "StreamFetchResponse",
     nullptr},
    {"to the command loop", "Received Fluvio request: ", nullptr, nullptr},
    {"to the energy-server loop", "Received request: Fluvio(", nullptr, nullptr},
    {"JSON-RPC exchange with energy-sim", "Response: TalvikResponse", nullptr, nullptr},
    {"to the producer task", "Creating producer", nullptr, nullptr},
    {"produce request written", "sending request", nullptr, "run"},
};
constexpr std::size_t kMarkCount = sizeof kMarks / sizeof kMarks[0];

void print_command_steps(pid_t daemon, const std::vector<std::pair<double, double>>& bench_us) {
  sb::sync_journal();
  struct Rec {
    double us;
    std::string message, span;
  };
  std::vector<Rec> recs;
  const auto text = [](const nlohmann::json& e, const char* name) {
    return e.contains(name) && e[name].is_string() ? e[name].get<std::string>() : std::string();
  };
  // Only the daemon's entries and the three fields: the whole journal as
  // JSON is some 150,000 entries of twenty fields.
  const std::string cmd =
      "journalctl -q --no-pager -o json "
      "--output-fields=MESSAGE,FSPAN,_SOURCE_REALTIME_TIMESTAMP _PID=" +
      std::to_string(daemon);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    const auto e = nlohmann::json::parse(line, nullptr, false);
    line.clear();
    if (e.is_discarded()) continue;
    const std::string t = text(e, "_SOURCE_REALTIME_TIMESTAMP");
    if (!t.empty()) recs.push_back({std::stod(t), text(e, "MESSAGE"), text(e, "FSPAN")});
  }
  ::pclose(p);
  auto is = [&](std::size_t i, const Mark& k) {
    const auto& r = recs[i];
    return r.message.rfind(k.prefix, 0) == 0 &&
           (!k.also || r.message.find(k.also) != std::string::npos) &&
           (!k.span || r.span.rfind(k.span, 0) == 0);
  };
  std::vector<std::vector<double>> steps(kMarkCount + 1);
  std::vector<double> records;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (!is(i, kMarks[1])) continue;
    const auto& m = recs[i].message;
    const std::size_t at = m.find("\"id\":");
    if (at == std::string::npos) continue;
    const std::size_t n = std::strtoul(m.c_str() + at + 5, nullptr, 10);
    if (n == 0 || n > bench_us.size()) continue;
    double t[kMarkCount];
    std::size_t fetch = i, k = 2, j = i;
    while (fetch > 0 && !is(fetch, kMarks[0])) --fetch;
    if (!is(fetch, kMarks[0])) continue;
    t[0] = recs[fetch].us;
    t[1] = recs[i].us;
    for (; k < kMarkCount && ++j < recs.size();)
      if (is(j, kMarks[k])) t[k++] = recs[j].us;
    if (k < kMarkCount) continue;
    const auto [sent, seen] = bench_us[n - 1];
    steps[0].push_back(t[0] - sent);
    for (std::size_t s = 1; s < kMarkCount; ++s) steps[s].push_back(t[s] - t[s - 1]);
    steps[kMarkCount].push_back(seen - t[kMarkCount - 1]);
    records.push_back(double(j - fetch + 1));
    // BRISK_BENCH_SHOW_WAY=N prints command N's records, each with the time
    // since the one before: where the way's time goes, record by record.
    if (const char* show = std::getenv("BRISK_BENCH_SHOW_WAY");
        show && std::strtoul(show, nullptr, 10) == n) {
      std::printf(
          "command %zu's records (us since the send, since the one before, span, message):\n", n);
      std::size_t from = fetch;
      while (from > 0 && recs[from - 1].us >= sent) --from;
      for (std::size_t r = from; r <= j; ++r)
        std::printf("  %7.0f %7.0f  %-40.40s %.110s\n", recs[r].us - sent,
                    r == from ? recs[r].us - sent : recs[r].us - recs[r - 1].us,
                    recs[r].span.c_str(), recs[r].message.c_str());
    }
  }
  if (records.empty()) return;
  std::printf("one command's way (%zu commands traced), p50 per step:\n", records.size());
  for (std::size_t s = 0; s < kMarkCount; ++s)
    std::printf("    %-44s %8.0f us\n", kMarks[s].step, percentile(steps[s], 50));
  std::printf("    %-44s %8.0f us\n", "cluster-sim stores it, console answers",
              percentile(steps[kMarkCount], 50));
  std::printf("    %-44s %8.0f\n", "daemon records from fetch to produce", percentile(records, 50));
}

// The daemon's records in the journal so far.
long journal_records_of(pid_t pid) {
  sb::sync_journal();
  const std::string cmd =
      "journalctl -q --no-pager -o export _PID=" + std::to_string(pid) + " | grep -c '^__CURSOR='";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long n = -1;
  if (std::fscanf(p, "%ld", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

// The daemon's last `count` records, each as the datagram it sent: its own
// fields in the journal's native form (the journal's fields, whose names
// start with '_', left out), values with a line feed in the binary form.
std::vector<std::string> last_records_of(pid_t pid, int count) {
  sb::sync_journal();
  const std::string cmd = "journalctl -q --no-pager -o export -n " + std::to_string(count) +
                          " _PID=" + std::to_string(pid);
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string record, line;
  // The export form: "NAME=value\n", or "NAME\n", a little-endian 64-bit
  // size, the bytes and "\n"; an empty line ends an entry.
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    if (line.empty()) {
      if (!record.empty()) out.push_back(std::move(record));
      record.clear();
    } else if (line.find('=') != std::string::npos) {
      if (line[0] != '_') record += line + '\n';
    } else {
      char size[8];
      if (std::fread(size, 1, 8, p) != 8) break;
      std::uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(size[i]);
      std::string value(n, '\0');
      if (std::fread(value.data(), 1, n, p) != n || std::fgetc(p) != '\n') break;
      if (line[0] != '_') {
        record.append(line).append(1, '\n').append(size, 8).append(value).append(1, '\n');
      }
    }
    line.clear();
  }
  if (!record.empty()) out.push_back(std::move(record));
  ::pclose(p);
  return out;
}

// What a bare sender gets through the journal: records per second, sending
// `sample` over and over, each record synchronously on a connected socket
// as the daemon's sink does.
double journal_ceiling_records_per_s(const std::vector<std::string>& sample, int records) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sb::kJournalSocket);
  if (sample.empty() || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const auto start = Clock::now();
  for (int i = 0; i < records; ++i) {
    const auto& record = sample[std::size_t(i) % sample.size()];
    if (::send(fd, record.data(), record.size(), 0) < 0) break;
  }
  sb::sync_journal();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return records / s;
}

// A figure beside its goal (a bound it must stay at or below, or at or
// above), and whether it meets it.
void print_goal(const char* figure, double value, const char* unit, const char* relation,
                double bound) {
  const bool met = relation[0] == '<' ? value <= bound : value >= bound;
  std::printf("%-44s %10.2f %-6s goal %s %-6g %s\n", figure, value, unit, relation, bound,
              met ? "met" : "NOT MET");
}

// A figure with no goal of its own, shown for what it explains.
void print_figure(const char* figure, double value, const char* unit) {
  std::printf("%-44s %10.2f %-6s\n", figure, value, unit);
}

// Min, median and max of turn figures.
struct Spread {
  double min, median, max;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

bool inside_sandbox(benchmark::State& state) {
  if (sb::unavailable_reason().empty()) return true;
  state.SkipWithError("run it inside testing/sandbox/sandbox-run");
  return false;
}

constexpr std::size_t kCommands = 1000;

// One command every 10 ms, as a device sees them.
void BM_SpacedCommands(benchmark::State& state) {
  if (!inside_sandbox(state)) return;
  Bridge bridge("900");
  bridge.energy->command("reply X.Y success {\"ok\":true}");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  std::vector<double> us;
  std::vector<std::pair<double, double>> wall_us;  // each command's send and end, for the steps
  const auto wall = [] {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  };
  Switches before, after;
  double cpu_before = 0, cpu_after = 0;
  // The journal takes every record the daemon makes on the command's way;
  // on the daemon's few cores its work competes with the way itself.
  const pid_t journald = sb::read_pid_file(sb::kJournaldPidFile).value_or(-1);
  double journald_before = 0, journald_after = 0;
  for (auto _ : state) {
    before = context_switches(bridge.daemon);
    cpu_before = cpu_ms(bridge.daemon);
    journald_before = cpu_ms(journald);
    auto next = Clock::now();
    for (std::size_t n = 1; n <= kCommands; ++n) {
      next += std::chrono::milliseconds(10);
      const double sent = wall();
      const double t = command_round(bridge, n);
      if (t < 0) {
        state.SkipWithError("no reply");
        return;
      }
      us.push_back(t);
      wall_us.emplace_back(sent, wall());
      std::this_thread::sleep_until(next);
    }
    cpu_after = cpu_ms(bridge.daemon);
    journald_after = cpu_ms(journald);
    after = context_switches(bridge.daemon);
  }
  const double p50 = percentile(us, 50) / 1000, p99 = percentile(us, 99) / 1000;
  const double cpu = (cpu_after - cpu_before) / double(kCommands);
  const double per_command = double(after.all - before.all) / double(kCommands);
  const double voluntary = double(after.voluntary - before.voluntary) / double(kCommands);
  const double floor_us = 3 * loopback_round_trip_us(2000);
  const double console_us = 2 * console_round_trip_us(bridge, kCommands, 500);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["cpu_ms_per_command"] = cpu;
  state.counters["switches_per_command"] = per_command;
  state.counters["voluntary_per_command"] = voluntary;
  state.counters["three_loopback_rtt_us"] = floor_us;
  state.counters["two_console_rtt_us"] = console_us;
  print_goal("spaced command -> reply p50", p50, "ms", "<=", 1.0);
  print_goal("spaced command -> reply p99", p99, "ms", "<=", 3.0);
  print_goal("daemon CPU per spaced command", cpu, "ms", "<=", 0.5);
  if (journald > 0) {
    print_figure("journald CPU per spaced command", (journald_after - journald_before) / kCommands,
                 "ms");
  }
  print_figure("context switches per command", per_command, "");
  print_figure("  of them voluntary (hand-offs)", voluntary, "");
  for (const auto& [thread, n] : after.by_thread) {
    const double d = double(n - before.by_thread[thread]) / double(kCommands);
    if (d >= 0.5) std::printf("    thread %-24s %6.2f voluntary per command\n", thread.c_str(), d);
  }
  print_figure("three bare loopback round trips (floor)", floor_us / 1000, "ms");
  print_figure("two console round trips (the bench's own)", console_us / 1000, "ms");
  print_command_steps(bridge.daemon, wall_us);
}
BENCHMARK(BM_SpacedCommands)->Iterations(1)->Unit(benchmark::kSecond);

// Parameters of one JSON string of `bytes` bytes of text.
std::string params_of(std::size_t bytes) {
  std::string text(bytes, 'x');
  for (std::size_t i = 0; i < bytes; i += 64) text[i] = char('a' + i / 64 % 26);
  return "{\"blob\":\"" + text + "\"}";
}

// Commands of 1 MB of parameters, in turns with commands of 1 KB, 50 ms
// apart: the daemon's CPU time from each send until 40 ms after its reply,
// when the daemon is idle again.
void BM_LargeCommands(benchmark::State& state) {
  if (!inside_sandbox(state)) return;
  Bridge bridge("900");
  bridge.energy->command("reply X.Y success {\"ok\":true}");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  constexpr int kTurns = 30;
  const std::string large = params_of(1'000'000), small = params_of(1'000);
  double large_ms = 0, small_ms = 0;
  std::size_t n = 0;
  const auto round = [&](const std::string& params) {
    const double before = cpu_ms(bridge.daemon);
    if (command_round(bridge, ++n, params) < 0) return -1.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return cpu_ms(bridge.daemon) - before;
  };
  for (auto _ : state) {
    for (int t = 0; t < kTurns; ++t) {
      const double l = round(large), s = round(small);
      if (l < 0 || s < 0) {
        state.SkipWithError("no reply");
        return;
      }
      large_ms += l;
      small_ms += s;
    }
  }
  large_ms /= kTurns;
  small_ms /= kTurns;
  state.counters["cpu_ms_per_1mb_command"] = large_ms;
  state.counters["cpu_ms_per_1kb_command"] = small_ms;
  print_goal("daemon CPU per 1 MB command", large_ms, "ms", "<=", 10);
  print_figure("daemon CPU per 1 KB command (its turns)", small_ms, "ms");
}
BENCHMARK(BM_LargeCommands)->Iterations(1)->Unit(benchmark::kSecond);

// Each command as soon as the previous reply is out, in turns with the
// journal's ceiling for the daemon's own records.
void BM_BackToBackCommands(benchmark::State& state) {
  if (!inside_sandbox(state)) return;
  Bridge bridge("900");
  bridge.energy->command("reply X.Y success {\"ok\":true}");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  constexpr int kTurns = 5;
  constexpr std::size_t kPerTurn = 200, kWarmUp = 50;
  std::size_t n = 0;
  std::vector<double> us, rates, ceilings, ratios, records_per_command;
  double record_bytes = 0;
  for (auto _ : state) {
    for (; n < kWarmUp; ++n) {
      if (command_round(bridge, n + 1) < 0) {
        state.SkipWithError("no reply");
        return;
      }
    }
    // The records of the commands so far, as the daemon sent them.
    const auto sample = last_records_of(bridge.daemon, 3000);
    for (const auto& r : sample) record_bytes += double(r.size());
    record_bytes /= double(std::max<std::size_t>(1, sample.size()));
    for (int t = 0; t < kTurns; ++t) {
      const long before = journal_records_of(bridge.daemon);
      const auto start = Clock::now();
      for (std::size_t k = 0; k < kPerTurn; ++k) {
        const double u = command_round(bridge, ++n);
        if (u < 0) {
          state.SkipWithError("no reply");
          return;
        }
        us.push_back(u);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double per_command =
          double(journal_records_of(bridge.daemon) - before) / double(kPerTurn);
      const double ceiling = journal_ceiling_records_per_s(sample, 30000) / per_command;
      rates.push_back(double(kPerTurn) / seconds);
      ceilings.push_back(ceiling);
      records_per_command.push_back(per_command);
      ratios.push_back(rates.back() / ceiling);
    }
  }
  const Spread ratio = spread_of(ratios);
  state.counters["commands_per_s"] = spread_of(rates).median;
  state.counters["journal_records_per_command"] = spread_of(records_per_command).median;
  state.counters["journal_ceiling_commands_per_s"] = spread_of(ceilings).median;
  state.counters["ratio_to_ceiling"] = ratio.median;
  state.counters["p50_ms"] = percentile(us, 50) / 1000;
  state.counters["p99_ms"] = percentile(us, 99) / 1000;
  print_figure("back to back commands per second", spread_of(rates).median, "/s");
  print_figure("journal records per command", spread_of(records_per_command).median, "");
  print_figure("bytes per record sent (the reference's)", record_bytes, "B");
  print_figure("journal's ceiling (bare sender / records)", spread_of(ceilings).median, "/s");
  std::printf("back to back vs the journal's ceiling, turns: min %.2f max %.2f\n", ratio.min,
              ratio.max);
  print_goal("back to back vs the journal's ceiling", ratio.median, "x", ">=", 0.8);
}
BENCHMARK(BM_BackToBackCommands)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Idle60s(benchmark::State& state) {
  if (!inside_sandbox(state)) return;
  Bridge bridge("900");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double wakeups = 0;
  for (auto _ : state) {
    const long before = context_switches(bridge.daemon).all;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    wakeups = double(context_switches(bridge.daemon).all - before) / 60.0;
  }
  const pid_t d = bridge.daemon;
  // /proc's "kB", in thousands.
  const auto mb = [](long kb) { return double(kb) / 1000; };
  const double rss = mb(proc_value(d, "smaps_rollup", "Rss:"));
  const double pss = mb(proc_value(d, "smaps_rollup", "Pss:"));
  const double priv = mb(proc_value(d, "smaps_rollup", "Private_Clean:") +
                         proc_value(d, "smaps_rollup", "Private_Dirty:"));
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["rss_mb"] = rss;
  state.counters["pss_mb"] = pss;
  state.counters["private_mb"] = priv;
  state.counters["threads"] = double(proc_value(d, "status", "Threads:"));
  print_figure("idle RSS (mostly shared libraries)", rss, "MB");
  print_goal("idle PSS", pss, "MB", "<=", 3.5);
  print_figure("idle private memory", priv, "MB");
  print_goal("idle wake-ups per second", wakeups, "/s", "<=", 1);
}
BENCHMARK(BM_Idle60s)->Iterations(1)->Unit(benchmark::kSecond);

// /proc's "kB", in thousands.
double mb_of(pid_t pid, const char* field) {
  return double(proc_value(pid, "status", field)) / 1000;
}

// Whether a command sent now is answered (its reply published) within a minute.
bool answers_a_command(Bridge& bridge, int id) {
  bridge.energy->command("slow X.Y 0");
  bridge.energy->command("reply X.Y success {\"after\":true}");
  bridge.cluster->command("append pondmark-command 0 {\"id\":" + std::to_string(id) +
                          ",\"method\":\"X.Y\"}");
  for (int i = 0; i < 60; ++i) {
    for (const auto& line : bridge.cluster->command("records corvale-hems-event 0").lines) {
      if (line.find("\\\"id\\\":" + std::to_string(id) + ",") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

// Resident memory once what was freed had two seconds to go back.
double settled_rss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return mb_of(pid, "VmRSS:");
}

constexpr double kNoGoal = std::numeric_limits<double>::quiet_NaN();

// A goal of kNoGoal prints the figure alone.
void report_memory(benchmark::State& state, const char* what, double before, double peak,
                   double after, bool answered, double peak_goal, double after_goal) {
  state.counters["rss_before_mb"] = before;
  state.counters["peak_mb"] = peak;
  state.counters["rss_after_mb"] = after;
  state.counters["answered"] = answered ? 1 : 0;
  std::printf("%s:\n", what);
  print_figure("  resident before", before, "MB");
  if (std::isnan(peak_goal))
    print_figure("  peak resident", peak, "MB");
  else
    print_goal("  peak resident", peak, "MB", "<=", peak_goal);
  if (std::isnan(after_goal))
    print_figure("  resident afterwards", after, "MB");
  else
    print_goal("  resident afterwards", after, "MB", "<=", after_goal);
  print_goal("  a command answered afterwards", answered ? 1 : 0, "", ">=", 1);
}

// A daemon at rest gets `burst` from its energy server; `burst` returns
// whether a command was answered afterwards.
void measure_burst(benchmark::State& state, const char* what,
                   const std::function<bool(Bridge&)>& burst) {
  if (!inside_sandbox(state)) return;
  Bridge bridge("900");
  bridge.cluster->command("wait-records corvale-hems-data 0 1 30000");
  const double before = mb_of(bridge.daemon, "VmRSS:");
  bool answered = false;
  for (auto _ : state) answered = burst(bridge);
  const double peak = mb_of(bridge.daemon, "VmHWM:");
  report_memory(state, what, before, peak, settled_rss(bridge.daemon), answered, 48, kNoGoal);
}

// One notification of 64 MB.
void BM_OneHugeValue(benchmark::State& state) {
  measure_burst(state, "one 64 MB value", [](Bridge& bridge) {
    bridge.energy->command("flood 1 64000000");
    return answers_a_command(bridge, 41);
  });
}
BENCHMARK(BM_OneHugeValue)->Iterations(1)->Unit(benchmark::kSecond);

// A string that goes on for 256 MB and never ends.
void BM_EndlessString(benchmark::State& state) {
  measure_burst(state, "an endless string (256 MB sent)", [](Bridge& bridge) {
    bridge.energy->command("send {\"id\":1,\"notification\":\"N\",\"params\":\"");
    bridge.energy->command("fill 268435456", std::chrono::seconds(300));
    // A command sent while the string goes on has its reply behind it: the
    // commands that count come once the daemon has connected again.
    for (int i = 0; i < 120; ++i) {
      const auto c = bridge.energy->command("connections");
      if (!c.lines.empty() && std::stoi(c.lines[0]) >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return answers_a_command(bridge, 42);
  });
}
BENCHMARK(BM_EndlessString)->Iterations(1)->Unit(benchmark::kSecond);

// 90 commands of 2 MB stored before the start, each answered after 1 s.
void BM_LargeCommandBacklog(benchmark::State& state) {
  if (!inside_sandbox(state)) return;
  constexpr int kLarge = 90;
  Bridge bridge("900", [](Bridge& b) {
    b.energy->command("reply X.Y success {\"ok\":true}");
    b.energy->command("slow X.Y 1000");
    const std::string pad(2'000'000, 'p');
    for (int id = 1; id <= kLarge; ++id) {
      b.cluster->command("append pondmark-command 0 {\"id\":" + std::to_string(id) +
                         ",\"method\":\"X.Y\",\"params\":{\"pad\":\"" + pad + "\"}}");
    }
  });
  const double before = mb_of(bridge.daemon, "VmRSS:");
  bool answered = false;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      if (bridge.cluster
              ->command("wait-records corvale-hems-event 0 " + std::to_string(kLarge) + " 50000")
              .ok) {
        break;
      }
    }
    answered = answers_a_command(bridge, 1000);
  }
  const double peak = mb_of(bridge.daemon, "VmHWM:");
  report_memory(state, "90 commands of 2 MB at a slow energy server", before, peak,
                settled_rss(bridge.daemon), answered, 64, 24);
}
BENCHMARK(BM_LargeCommandBacklog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
