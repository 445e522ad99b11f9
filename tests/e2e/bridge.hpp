// The whole daemon in its sandbox: the simulated energy server and cluster as
// programs of their own, the daemon started as a person would start it, and
// what it did read back from the journal and from the simulators.
#pragma once

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "peer_program.hpp"

namespace e2e {

namespace sb = ::testbed::sandbox;
using namespace std::chrono_literals;

inline constexpr const char* kPidFile = "/tmp/briskd.pid";
inline constexpr const char* kCommandTopic = "pondmark-command";
inline constexpr const char* kEventTopic = "corvale-hems-event";
inline constexpr const char* kDataTopic = "corvale-hems-data";

// The address in a ready line "listening on 127.0.0.1:40123 ...".
inline std::string listening_address(const std::string& ready_line) {
  const std::string prefix = "listening on ";
  auto at = ready_line.find(prefix);
  if (at == std::string::npos) return {};
  auto rest = ready_line.substr(at + prefix.size());
  return rest.substr(0, rest.find(' '));
}

// Calls UpdateChallenge over the system bus as `as` (a command prefix such as
// setpriv ..., empty: as root) and returns what busctl made of it.
inline sb::RunResult update_challenge(std::vector<std::string> as, const std::string& text,
                                      std::chrono::seconds timeout = 60s) {
  const std::vector<std::string> call = {"busctl",
                                         "--system",
                                         "--timeout=" + std::to_string(timeout.count()),
                                         "call",
                                         "org.veridane.Claiming",
                                         "/org/veridane/Claiming",
                                         "org.veridane.Claiming1",
                                         "UpdateChallenge",
                                         "s"};
  as.insert(as.end(), call.begin(), call.end());
  as.push_back(text);
  sb::RunOptions o;
  o.timeout = timeout + 30s;
  return sb::run(as, o);
}

// One journal entry of the daemon, as the tests look at it.
// Its constructors cannot throw: nlohmann::json's null constructor is
// noexcept, and clang-tidy only follows it into the general one it
// delegates to, which allocates for objects and arrays but not for null.
struct Line {  // NOLINT(bugprone-exception-escape): see above
  std::string message;
  int priority = -1;
  std::string target;
  nlohmann::json entry;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    SANDBOX_OR_SKIP();
    for (const auto& p : {daemon_path(), energy_sim_path(), cluster_sim_path()}) {
      if (!is_executable(p)) GTEST_SKIP() << p << " is not built";
    }
    ::unlink(kPidFile);
  }
  void TearDown() override {
    // The daemon goes first, while its peers still answer.
    if (daemon_pid_ > 0 && !stopped_) {
      ::kill(daemon_pid_, SIGKILL);
      sb::wait_for_exit(daemon_pid_, 20s);
    }
  }

  static std::string energy_sim_path() { return build_path("testing/energy-sim/energy-sim"); }
  static std::string cluster_sim_path() { return build_path("testing/cluster-sim/cluster-sim"); }

  // --- the peers ---
  void start_energy(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {energy_sim_path(), "--quiet"});
    energy_ = std::make_unique<PeerProgram>(args);
    energy_addr_ = listening_address(energy_->ready_line());
    ASSERT_FALSE(energy_addr_.empty()) << energy_->ready_line();
  }
  void start_cluster(const std::vector<std::string>& topics = {kCommandTopic, kEventTopic,
                                                               kDataTopic},
                     std::vector<std::string> args = {}) {
    args.insert(args.begin(), {cluster_sim_path(), "--quiet"});
    for (const auto& t : topics) {
      args.push_back("--topic");
      args.push_back(t);
    }
    cluster_ = std::make_unique<PeerProgram>(args);
    cluster_addr_ = listening_address(cluster_->ready_line());
    ASSERT_FALSE(cluster_addr_.empty()) << cluster_->ready_line();
  }
  PeerProgram::Answer energy(const std::string& command) {
    auto a = energy_->command(command);
    EXPECT_TRUE(a.ok) << command << ": " << a.error;
    return a;
  }
  PeerProgram::Answer cluster(const std::string& command) {
    auto a = cluster_->command(command);
    EXPECT_TRUE(a.ok) << command << ": " << a.error;
    return a;
  }

  // The values of the records of `topic` partition 0 (waiting for at least `n`).
  std::vector<std::string> records(const std::string& topic, std::size_t n = 0,
                                   std::chrono::milliseconds timeout = 30s) {
    if (n > 0) {
      auto waited = cluster_->command("wait-records " + topic + " 0 " + std::to_string(n) + " " +
                                      std::to_string(timeout.count()));
      EXPECT_TRUE(waited.ok) << topic << ": " << n << " records: " << waited.error;
    }
    std::vector<std::string> values;
    for (const auto& line : cluster("records " + topic + " 0").lines) {
      // "<partition> <offset> <key JSON|null> <value JSON>"
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i) at = line.find(' ', at) + 1;
      values.push_back(nlohmann::json::parse(line.substr(at)).get<std::string>());
    }
    return values;
  }
  // The energy server sends notification `name` (with `id`); it comes out
  // as the one record of the event topic.
  void expect_one_published_notification(std::uint64_t id, const std::string& name,
                                         std::chrono::milliseconds timeout = 30s) {
    energy("notify {\"id\":" + std::to_string(id) + ",\"notification\":\"" + name + "\"}");
    auto events = records(kEventTopic, 1, timeout);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0])["notification"], name);
  }
  // Whether a record of the event topic is `value`, looked for every 250 ms
  // up to `polls` times: for a record among more than can be counted on.
  bool event_published(const std::string& value, int polls) {
    for (int i = 0; i < polls; ++i) {
      for (const auto& e : records(kEventTopic))
        if (e == value) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  // A command record on partition 0 (its value: the text, on one line).
  void append_command(const std::string& text) {
    cluster("append " + std::string(kCommandTopic) + " 0 " + text);
  }
  // The ids of the requests of `method` the energy server received, in order.
  std::vector<int> forwarded_ids(const std::string& method = "X.Y") {
    std::vector<int> ids;
    for (const auto& r : energy_requests())
      if (r.value("method", "") == method) ids.push_back(r["id"].get<int>());
    return ids;
  }
  // The JSON-RPC requests the energy server received, handshake included.
  std::vector<nlohmann::json> energy_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& line : energy("requests").lines) {
      out.push_back(nlohmann::json::parse(line.substr(line.find(' ') + 1)));
    }
    return out;
  }

  // --- the daemon ---
  // The serial number comes from -s unless a test writes /data/serialnumber.
  std::vector<std::string> daemon_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {daemon_path(), "-t", energy_addr_, "-f", cluster_addr_};
    if (serial_option_) {
      args.push_back("-s");
      args.push_back("SN1");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Starts the daemon; the launcher has exited 0 and the pid file names it.
  void start_daemon(std::vector<std::string> extra = {}, const sb::RunOptions& options = {}) {
    auto r = sb::run(daemon_args(std::move(extra)), options);
    ASSERT_EQ(r.status.display(), "exit 0") << r.err;
    auto pid = sb::wait_for_pid_file(kPidFile);
    ASSERT_TRUE(pid) << "no pid file";
    daemon_pid_ = *pid;
  }
  // The energy server, the cluster and the daemon, up until the daemon has
  // logged a line that starts with `prefix` (under ASSERT_NO_FATAL_FAILURE).
  void start_all(const std::string& prefix) {
    start_energy();
    start_cluster();
    start_daemon();
    ASSERT_TRUE(wait_line(prefix));
  }
  // As start_all, and on to the first poll's record.
  void start_all_to_first_poll() {
    ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
    records(kDataTopic, 1);
  }
  // Waits for the daemon to end after `signal` and returns its status.
  std::string stop_daemon(int signal = SIGTERM, std::chrono::milliseconds guard = 30s) {
    ::kill(daemon_pid_, signal);
    auto status = sb::wait_for_exit(daemon_pid_, guard);
    stopped_ = true;
    return status ? status->display() : "still running";
  }

  // --- the journal ---
  std::vector<Line> lines() {
    sb::sync_journal();
    std::vector<Line> out;
    for (auto& j : sb::journal_records_where("SYSLOG_IDENTIFIER", "brisk-daemon")) {
      Line l;
      l.message = j.value("MESSAGE", "");
      l.priority = std::stoi(j.value("PRIORITY", "-1"));
      l.target = j.value("TARGET", "");
      l.entry = j;
      out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.message);
    return out;
  }
  // Waits for a line of the daemon that starts with `prefix`.
  // `max_priority` (LOG_WARNING, say) leaves out the less urgent records.
  std::optional<Line> wait_line(const std::string& prefix, std::chrono::milliseconds t = 60s,
                                int max_priority = LOG_DEBUG) {
    auto j = sb::wait_for_journal_record(
        [&](const nlohmann::json& e) {
          return e.value("SYSLOG_IDENTIFIER", "") == "brisk-daemon" &&
                 e.value("MESSAGE", "").rfind(prefix, 0) == 0;
        },
        t, max_priority);
    if (!j) return std::nullopt;
    return Line{j->value("MESSAGE", ""), std::stoi(j->value("PRIORITY", "-1")),
                j->value("TARGET", ""), *j};
  }
  std::size_t count_lines(const std::string& prefix) {
    std::size_t n = 0;
    for (auto& m : messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  std::unique_ptr<PeerProgram> energy_;
  std::unique_ptr<PeerProgram> cluster_;
  std::string energy_addr_;
  std::string cluster_addr_;
  pid_t daemon_pid_ = -1;
  bool stopped_ = false;
  bool serial_option_ = true;
};

}  // namespace e2e
