// The daemon's whole job, end to end: start-up and shutdown, the poll, a
// command and its reply, a code challenge over the system bus, and the
// faults of its peers.
#include "bridge.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/sanitizers.hpp"

using namespace e2e;
using nlohmann::json;

namespace {

constexpr int kError = 3, kWarn = 4, kInfo = 5;

// The lines `expected` appear in `got` in this order (others may sit between).
void expect_in_order(const std::vector<std::string>& got,
                     const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& want : expected) {
    auto it = std::find_if(got.begin() + std::ptrdiff_t(at), got.end(),
                           [&](const std::string& m) { return m.rfind(want, 0) == 0; });
    ASSERT_NE(it, got.end()) << "missing or out of order: " << want;
    at = std::size_t(it - got.begin()) + 1;
  }
}

// The offsets the leader stored for the daemon's consumer id on partition 0
// of the command topic, in the order they came, from the simulated cluster's
// "commits" lines ("<spu> <session id> <offset> <consumer id> <topic>
// <partition> ...").
std::vector<std::int64_t> command_commits(const std::vector<std::string>& lines) {
  std::vector<std::int64_t> offsets;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string spu, session, offset, consumer, topic, partition;
    in >> spu >> session >> offset >> consumer >> topic >> partition;
    if (consumer == "corvale-hems" && topic == kCommandTopic && partition == "0")
      offsets.push_back(std::stoll(offset));
  }
  return offsets;
}

// The daemon's lines from `from` on, for a failure message.
std::string tail(const std::vector<Line>& all, std::ptrdiff_t from) {
  std::string out;
  for (auto i = std::size_t(std::max<std::ptrdiff_t>(from, 0)); i < all.size(); ++i) {
    out += "\n  " + std::to_string(all[i].priority) + " " + all[i].target + ": " + all[i].message;
  }
  return out;
}

const std::vector<std::string> kStartup = {
    "Starting application with config: Configuration { talvik_addr: ",
    "Asynchronous runtime created.",
    "Connected to Talvik.",
    "Connected to Fluvio.",
    "Daemonized successfully!",
    "Signal handler initialized.",
    "Topic args are unused: []",
    "listening to periodic task spawned",
    "listening to fluvio task spawned",
    "listening to talvik notifications task spawned",
    "All tasks spawned successfully",
};

TEST_F(Bridge, StartsUpInOrderAndStopsOnSigterm) {
  start_energy();
  start_cluster();
  // The serial number from the device's file, trimmed.
  std::ofstream("/data/serialnumber") << "  SN1\n";
  serial_option_ = false;
  start_daemon();
  ASSERT_TRUE(wait_line("All tasks spawned successfully"));
  auto all = messages();
  expect_in_order(all, kStartup);
  EXPECT_EQ(all.front(), "Starting application with config: Configuration { talvik_addr: " +
                             energy_addr_ + ", fluvio_addr: " + cluster_addr_ +
                             ", fluvio_topic_names: [], poll_interval: 900, serial_number: "
                             "\"SN1\" }");
  for (const auto& l : lines()) {
    if (l.message == "Connected to Fluvio.") {
      EXPECT_EQ(l.target, "brisk_core::init");
    }
    if (l.message.rfind("Topic args are unused", 0) == 0) {
      EXPECT_EQ(l.priority, kWarn);
      EXPECT_EQ(l.target, "brisk_core::brisk");
    }
  }
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));

  EXPECT_EQ(stop_daemon(SIGTERM), "exit 0");
  auto after = messages();
  expect_in_order(after, {"Received signal 15, shutting down...", "All tasks finished. Exiting.",
                          "Exiting main loop after another 2 seconds...",
                          "Daemon shutdown complete.", "Shutdown finished!"});
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "Daemon shutdown complete.");
  EXPECT_EQ(after.back(), "Shutdown finished!");
  EXPECT_EQ(count_lines("Ctrl-C received. Exiting."), 0u);
  // The pid file stays, with the old process id.
  EXPECT_EQ(sb::read_pid_file(kPidFile), daemon_pid_);
}

TEST_F(Bridge, SigintIsSeenByTheMainLoopAndTheSignalThread) {
  ASSERT_NO_FATAL_FAILURE(start_all("All tasks spawned successfully"));
  EXPECT_EQ(stop_daemon(SIGINT), "exit 0");
  auto after = messages();
  // Both waits see it. The main loop's line is missing only when the tasks
  // had already ended by the time it woke (both branches ready, the tracker
  // drawn), so it is not required here; the unit test of the main loop
  // checks its interrupt wait alone.
  EXPECT_LE(count_lines("Ctrl-C received. Exiting."), 1u);
  EXPECT_EQ(count_lines("Received signal 2, shutting down..."), 1u);
  for (const char* line : {"Cancellation token received. Exiting periodic data loop.",
                           "Cancellation token received in Fluvio. Exiting fetch loop.",
                           "Cancellation token received in Talvik. Exiting fetch loop."}) {
    EXPECT_EQ(count_lines(line), 1u) << line;
  }
  EXPECT_EQ(after.back(), "Shutdown finished!");
}

TEST_F(Bridge, PollResultsReachTheDataTopicWithTheSerialNumber) {
  start_energy();
  start_cluster();
  start_daemon({"-p", "1"});
  auto data = records(kDataTopic, 2);
  ASSERT_GE(data.size(), 2u);
  for (const auto& text : data) {
    auto v = json::parse(text);
    EXPECT_EQ(v["sn"], "SN1") << text;
    EXPECT_EQ(v["status"], "success") << text;
    EXPECT_TRUE(v.contains("params")) << text;
  }
  EXPECT_TRUE(records(kEventTopic).empty());
  std::size_t polls = 0;
  for (const auto& r : energy_requests())
    polls += r.value("method", "") == "Energy.GetPowerBalance";
  EXPECT_GE(polls, 2u);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

TEST_F(Bridge, ACommandIsForwardedAndItsReplyPublishedOnTheEventTopic) {
  ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
  energy("reply X.Y success {\"z\":1,\"a\":{\"d\":2,\"c\":3}}");
  append_command(R"({"id":7,"method":"X.Y","params":{"b":1,"a":{"y":2,"x":3}},"jsonrpc":"2.0"})");
  append_command(R"([null,"X.Y",null])");
  append_command(R"({"method":)");
  auto events = records(kEventTopic, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"id":7,"params":{"a":{"c":3,"d":2},"z":1},"sn":"SN1","status":"success"})");
  auto second = json::parse(events[1]);
  EXPECT_NE(second["id"], 7);
  EXPECT_EQ(second["sn"], "SN1");

  std::vector<json> forwarded;
  for (const auto& r : energy_requests()) {
    if (r.value("method", "") == "X.Y") forwarded.push_back(r);
  }
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].dump(),
            R"({"id":7,"method":"X.Y","params":{"a":{"x":3,"y":2},"b":1},"token":null})");
  EXPECT_TRUE(forwarded[1]["id"].is_number_unsigned());
  EXPECT_TRUE(forwarded[1]["params"].is_null());

  ASSERT_TRUE(wait_line("Error parsing Fluvio request: "));
  EXPECT_TRUE(wait_line("Received Fluvio request: {\"id\":7,"));
  EXPECT_EQ(stop_daemon(), "exit 0");
  // Releasing the consumer commits what it consumed for "corvale-hems".
  auto commits = cluster("commits").lines;
  ASSERT_FALSE(commits.empty());
  EXPECT_NE(commits.back().find("corvale-hems"), std::string::npos) << commits.back();
}

// Against a leader that paces its fetch stream and knows a session only on
// the connection that opened it: commands one at a time and then a burst
// are all forwarded once and in order; a command a flush period later
// commits the one before it while the daemon runs; SIGTERM commits the
// last; started again, the daemon resumes after it and forwards only what
// came since.
TEST_F(Bridge, CommandsFlowAndCommitAndARestartResumesAfterTheLastOne) {
  ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
  energy("reply X.Y success {\"ok\":true}");
  auto command = [](int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"X.Y\"}"; };
  auto committed = [&] { return command_commits(cluster("commits").lines); };
  auto published = [&](std::size_t n) {
    std::vector<int> ids;
    for (const auto& e : records(kEventTopic, n)) ids.push_back(json::parse(e)["id"].get<int>());
    return ids;
  };

  for (int id = 1; id <= 4; ++id) {
    append_command(command(id));
    ASSERT_EQ(published(std::size_t(id)).size(), std::size_t(id)) << "command " << id;
  }
  for (int id = 5; id <= 7; ++id) append_command(command(id));
  EXPECT_EQ(published(7), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(forwarded_ids(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // A record a flush period (10 s) after the last flush attempt commits the
  // record before it (command 7, at offset 6).
  std::this_thread::sleep_for(11s);
  append_command(command(8));
  EXPECT_EQ(published(8).size(), 8u);
  bool stored = false;
  for (int i = 0; i < 600 && !stored; ++i) {
    const auto c = committed();
    stored = std::find(c.begin(), c.end(), 6) != c.end();
    if (!stored) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stored) << "no commit of offset 6 while the daemon runs";

  EXPECT_EQ(stop_daemon(), "exit 0");
  ASSERT_FALSE(committed().empty());
  EXPECT_EQ(committed().back(), 7);

  const char* consumer_created = "Fluvio loop started and consumer created.";
  const std::size_t before = count_lines(consumer_created);
  stopped_ = false;
  ::unlink(kPidFile);  // so that the new daemon's pid is read, not the old one
  start_daemon();
  for (int i = 0; i < 1200 && count_lines(consumer_created) == before; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(count_lines(consumer_created), before);
  append_command(command(9));
  EXPECT_EQ(published(9), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(forwarded_ids(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// A backlog beyond the consumer's 16 MiB stored before the start (440
// commands of 50 kB), at a leader that paces its fetch stream, with a
// socket wait of 1 s and an energy server that takes 80 ms a command: once
// the daemon's queue to the energy server is full it takes one command each
// 80 ms, so a response's worth (twenty commands) takes longer than the
// socket wait. Every command is forwarded once and in order, every reply
// published once, commits are stored while the daemon runs and the last
// offset at SIGTERM, nothing times out, and a restart forwards none of them
// again.
TEST_F(Bridge, ABacklogAtAPacingLeaderDrainsWithCommitsAndARestartForwardsNoneAgain) {
  // Over two minutes in the plain build: through the instrumented daemon and
  // simulators it would take most of the sanitizer stages' budget. The
  // consumer's own backlog tests run under the address sanitizer.
  if (platform::kAddressSanitizer || platform::kThreadSanitizer)
    GTEST_SKIP() << "too slow under a sanitizer";
  start_energy();
  start_cluster();
  energy("reply X.Y success {\"ok\":true}");
  energy("slow X.Y 80");
  const std::string pad(50'000, 'p');
  auto command = [&](int id, const std::string& padding) {
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"X.Y\",\"params\":{\"pad\":\"" +
           padding + "\"}}";
  };
  constexpr int kCommands = 440;
  for (int id = 1; id <= kCommands; ++id) append_command(command(id, pad));
  auto committed = [&] { return command_commits(cluster("commits").lines); };
  std::vector<int> all(kCommands);
  for (int i = 0; i < kCommands; ++i) all[std::size_t(i)] = i + 1;

  sb::RunOptions env;
  env.env = {"FLV_SOCKET_WAIT=1"};
  start_daemon({}, env);
  auto events = records(kEventTopic, kCommands, 300s);
  ASSERT_EQ(events.size(), std::size_t(kCommands));
  for (int i = 0; i < kCommands; ++i)
    EXPECT_EQ(json::parse(events[std::size_t(i)])["id"], i + 1) << events[std::size_t(i)].size();
  EXPECT_EQ(forwarded_ids(), all);
  EXPECT_FALSE(committed().empty()) << "no commit while the daemon ran";
  EXPECT_EQ(stop_daemon(), "exit 0");
  ASSERT_FALSE(committed().empty());
  EXPECT_EQ(committed().back(), kCommands - 1);
  for (const auto& l : lines())
    EXPECT_EQ(l.entry.dump().find("Timed out"), std::string::npos) << l.message.substr(0, 200);

  const char* consumer_created = "Fluvio loop started and consumer created.";
  const std::size_t before = count_lines(consumer_created);
  stopped_ = false;
  ::unlink(kPidFile);  // so that the new daemon's pid is read, not the old one
  start_daemon({}, env);
  for (int i = 0; i < 1200 && count_lines(consumer_created) == before; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(count_lines(consumer_created), before);
  append_command(command(kCommands + 1, "q"));
  EXPECT_EQ(records(kEventTopic, kCommands + 1, 60s).size(), std::size_t(kCommands + 1));
  all.push_back(kCommands + 1);
  EXPECT_EQ(forwarded_ids(), all);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

TEST_F(Bridge, NotificationsOfTheEnergyServerGoToTheEventTopic) {
  ASSERT_NO_FATAL_FAILURE(start_all("All tasks spawned successfully"));
  energy(
      R"(notify {"id":4000000000,"notification":"Energy.PowerBalanceChanged","params":{"p":1}})");
  auto events = records(kEventTopic, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      R"({"id":4000000000,"notification":"Energy.PowerBalanceChanged","params":{"p":1},"sn":"SN1"})");
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// Test accounts for the claim group of the shipped bus policy: 64101 is
// brisk-claim's gid, 64103 a member of it by its supplementary groups, 64102
// outside it. The bus resolves the policy's group name when it loads its
// configuration, through the sandbox's own copies of /etc/passwd and
// /etc/group (bind-mounted in this mount namespace only).
constexpr const char* kClaimUsers =
    "briskclaim:x:64101:64101::/nonexistent:/usr/sbin/nologin\n"
    "briskother:x:64102:64102::/nonexistent:/usr/sbin/nologin\n"
    "briskmember:x:64103:64103::/nonexistent:/usr/sbin/nologin\n";
constexpr const char* kClaimGroups =
    "brisk-claim:x:64101:briskmember\n"
    "briskother:x:64102:\n"
    "briskmember:x:64103:\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds the test accounts and has the system bus load its policy again.
void add_claim_group() {
  for (auto [file, extra] : {std::pair{"passwd", kClaimUsers}, std::pair{"group", kClaimGroups}}) {
    const std::string etc = std::string("/etc/") + file, copy = std::string("/tmp/e2e-") + file;
    std::ofstream(copy) << slurp(etc) << extra;
    ASSERT_EQ(::mount(copy.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr), 0) << etc;
  }
  auto reload = sb::run({"busctl", "--system", "call", "org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"});
  ASSERT_TRUE(reload.status.success()) << reload.err;
}

std::vector<std::string> as_user(int uid, int gid, const std::string& groups = "") {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? std::string("--clear-groups") : "--groups=" + groups};
}

// Root and the members of the claim group may set the challenge, over the
// real system bus with the shipped policy; each accepted call is published in
// order as a code challenge. Everyone else is refused by the bus.
TEST_F(Bridge, UpdateChallengeOverTheSystemBusIsPublishedAsACodeChallenge) {
  ASSERT_NO_FATAL_FAILURE(add_claim_group());
  ASSERT_NO_FATAL_FAILURE(start_all("DBus service started successfully"));
  struct Case {
    const char* who;
    std::vector<std::string> as;
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {"root", {}, "A1B2", true},
      {"a member of brisk-claim", as_user(64103, 64103, "64101"), "C3 \"D4\"", true},
      {"gid brisk-claim", as_user(64101, 64101), "E5", true},
      {"a user outside the group", as_user(64102, 64102), "EVIL", false},
      {"nobody", as_user(65534, 65534), "EVIL2", false},
  };
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = update_challenge(c.as, c.text);
    if (!c.allowed) {
      EXPECT_FALSE(r.status.success()) << r.out;
      continue;
    }
    EXPECT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.out,
              "s " + json(std::string("New Code Challenge String is: ") + c.text).dump() + "\n");
    accepted.push_back(c.text);
    auto line = wait_line(std::string("Code challenge updated to: ") + c.text);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, std::string("Code challenge updated to: ") + c.text);
    EXPECT_EQ(line->priority, kInfo);
    EXPECT_EQ(line->target, "brisk_dbus");
  }

  auto events = records(kEventTopic, accepted.size());
  ASSERT_EQ(events.size(), accepted.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    auto v = json::parse(events[i]);
    EXPECT_EQ(v["message"], accepted[i]);
    // nlohmann::json sorts on reading; the text itself must keep the fixed order.
    EXPECT_EQ(events[i].find("{\"id\":"), 0u);
    EXPECT_LT(events[i].find("\"sn\":\"SN1\""), events[i].find("\"timestamp\":"));
    EXPECT_LT(events[i].find("\"timestamp\":"), events[i].find("\"message\":"));
    EXPECT_EQ(events[i].back(), '}');
    EXPECT_TRUE(v["id"].is_number_unsigned());
    EXPECT_EQ(v["timestamp"].get<std::string>().back(), 'Z');
  }
  EXPECT_NE(events[1].find(R"("message":"C3 \"D4\"")"), std::string::npos);
  EXPECT_EQ(count_lines("Code challenge updated to: EVIL"), 0u);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

TEST_F(Bridge, AMissingCommandTopicShutsTheDaemonDownWithStatusZero) {
  start_energy();
  start_cluster({kEventTopic, kDataTopic});
  sb::RunOptions short_wait;
  short_wait.env = {"FLV_METADATA_TIMEOUT=500"};
  start_daemon({}, short_wait);
  auto status = sb::wait_for_exit(daemon_pid_, 60s);
  stopped_ = true;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display(), "exit 0");
  auto line = wait_line("Error creating initial Fluvio consumer for commands: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message,
            "Error creating initial Fluvio consumer for commands: Consumer Error: Topic not found: "
            "pondmark-command. Ending program.");
  EXPECT_EQ(line->priority, kError);
  EXPECT_EQ(messages().back(), "Shutdown finished!");
}

TEST_F(Bridge, AClusterDownAtStartIsRetriedWithGrowingWaits) {
  start_energy();
  // A free port for the controller, with nothing listening on it yet.
  start_cluster();
  const std::string port = cluster_addr_.substr(cluster_addr_.rfind(':') + 1);
  cluster_.reset();
  start_daemon();
  ASSERT_TRUE(wait_line("Connected to Talvik."));
  ASSERT_TRUE(wait_line("Failed to connect to Fluvio at " + cluster_addr_ + ", retrying in ", 30s));
  // The second wait follows a wait of 2 to 2.5 s.
  for (int i = 0; i < 200 && count_lines("Failed to connect to Fluvio at ") < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(count_lines("Failed to connect to Fluvio at "), 2u);
  start_cluster({kCommandTopic, kEventTopic, kDataTopic}, {"--port", port});
  ASSERT_TRUE(wait_line("Connected to Fluvio.", 30s));
  std::vector<std::string> waits;
  for (const auto& l : lines()) {
    if (l.message.rfind("Failed to connect to Fluvio at ", 0) != 0) continue;
    EXPECT_EQ(l.priority, kWarn);
    EXPECT_EQ(l.target, "brisk_fluvio");
    auto from = l.message.find("retrying in ") + 12;
    waits.push_back(l.message.substr(from, l.message.find(':', from) - from));
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_GE(std::stod(waits[0]), 2.0);
  EXPECT_LE(std::stod(waits[0]), 2.5);
  EXPECT_NE(waits[0].find('.'), std::string::npos);
  EXPECT_GE(std::stod(waits[1]), 4.0);
  EXPECT_LE(std::stod(waits[1]), 5.5);
  ASSERT_TRUE(wait_line("All tasks spawned successfully"));
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The energy server is not listening at start: the connection task's refusal
// and growing waits, then, after the handshake's 30 s reply wait, its own
// failure and wait of 1 s; the daemon waits on. Once the server listens,
// start-up completes; the queued Hello requests of the failed attempts are
// answered too, and those replies reach the event topic as notifications.
// (Giving up after the tenth attempt takes some 22 minutes and is covered by
// the client's unit tests with short waits.)
TEST_F(Bridge, AnEnergyServerDownAtStartIsWaitedFor) {
  start_energy();
  const std::string port = energy_addr_.substr(energy_addr_.rfind(':') + 1);
  energy_.reset();
  start_cluster();
  start_daemon();
  auto refused = wait_line("Error in connection tasks: ", 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Error in connection tasks: Connection refused (os error 111)");
  EXPECT_EQ(refused->priority, kError);
  EXPECT_EQ(refused->target, "corvale_hems_rpc::client");
  auto failed = wait_line("Initial talvik handshake failed: ", 120s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Initial talvik handshake failed: Timeout");
  EXPECT_EQ(failed->priority, kError);
  EXPECT_EQ(failed->target, "corvale_hems_rpc::client");
  ASSERT_TRUE(wait_line("Next connection attempt (number 1) in 1 seconds..."));

  std::vector<std::string> client_lines, reconnect_waits;
  for (const auto& l : lines()) {
    if (l.target != "corvale_hems_rpc::client") continue;
    client_lines.push_back(l.message);
    const std::string warn = "Next connection attempt (number ";
    if (l.message.rfind(warn, 0) == 0 && l.message != warn + "1) in 1 seconds...") {
      EXPECT_EQ(l.priority, kWarn);
      reconnect_waits.push_back(l.message);
    }
  }
  expect_in_order(client_lines, {"Talvik Client was created.", "Sending initial handshake",
                                 "Initial talvik handshake failed: Timeout",
                                 "Next connection attempt (number 1) in 1 seconds..."});
  // The connection task's own waits: 2 to 2.5 s first, then 4 to 5.5 s.
  ASSERT_GE(reconnect_waits.size(), 2u);
  auto wait_of = [](const std::string& m) {
    auto from = m.find(") in ") + 5;
    return std::stod(m.substr(from, m.find(' ', from) - from));
  };
  EXPECT_EQ(reconnect_waits[0].rfind("Next connection attempt (number 1) in ", 0), 0u);
  EXPECT_GE(wait_of(reconnect_waits[0]), 2.0);
  EXPECT_LE(wait_of(reconnect_waits[0]), 2.5);
  EXPECT_EQ(reconnect_waits[1].rfind("Next connection attempt (number 2) in ", 0), 0u);
  EXPECT_GE(wait_of(reconnect_waits[1]), 4.0);
  EXPECT_LE(wait_of(reconnect_waits[1]), 5.5);
  // Still waiting: alive, and no further start-up step.
  EXPECT_EQ(::kill(daemon_pid_, 0), 0);
  EXPECT_EQ(count_lines("Connected to Talvik."), 0u);
  EXPECT_EQ(count_lines("Failed to create daemon: "), 0u);

  start_energy({"--port", port});
  ASSERT_TRUE(wait_line("All tasks spawned successfully", 150s));
  std::vector<std::uint64_t> hello_ids;
  for (const auto& r : energy_requests()) {
    if (r.value("method", "") == "JSONRPC.Hello") hello_ids.push_back(r["id"].get<std::uint64_t>());
  }
  ASSERT_GE(hello_ids.size(), 2u);
  for (std::size_t i = 0; i < hello_ids.size(); ++i) EXPECT_EQ(hello_ids[i], i + 1);
  // Each failed attempt's reply arrives for an id no longer waited for.
  auto events = records(kEventTopic, hello_ids.size() - 1);
  ASSERT_EQ(events.size(), hello_ids.size() - 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto v = json::parse(events[i]);
    EXPECT_EQ(v["id"], i + 1) << events[i];
    EXPECT_EQ(v["status"], "success") << events[i];
  }
  EXPECT_EQ(stop_daemon(), "exit 0");
}

TEST_F(Bridge, ASecondInstanceFailsOnThePidFileLockAfterConnecting) {
  ASSERT_NO_FATAL_FAILURE(start_all("All tasks spawned successfully"));
  auto second = sb::run(daemon_args());
  // The second daemon could not lock the pid file before its redirection, so
  // its error reaches the terminal; the launcher itself exited 0.
  EXPECT_EQ(second.err, "Error: DaemonInitializationFailed\n");
  ASSERT_TRUE(wait_line("Failed to start daemon: "));
  EXPECT_EQ(wait_line("Failed to start daemon: ")->message,
            "Failed to start daemon: unable to lock pid file, errno 11");
  EXPECT_EQ(sb::read_pid_file(kPidFile), daemon_pid_);
  bool exited_one = false;
  for (int i = 0; i < 200 && !exited_one; ++i) {
    for (const auto& r : sb::reaped())
      exited_one |= r.pid != daemon_pid_ && r.status.display() == "exit 1";
    if (!exited_one) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(exited_one) << "the second daemon did not exit 1";
  EXPECT_EQ(stop_daemon(), "exit 0");
}

}  // namespace

namespace {

// The command loop and the energy-server loop never wait on each other for
// ever: with an energy server that answers each command after 200 ms, a
// burst fills both queues, and every reply is still published; SIGTERM in
// the middle of the next burst ends the daemon after the reply in progress.
TEST_F(Bridge, ABurstOfCommandsAtASlowEnergyServerIsAnsweredInFullAndSigtermStillEnds) {
  ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
  energy("reply X.Y success {\"ok\":true}");
  energy("slow X.Y 200");
  constexpr int kBurst = 200;
  for (int i = 1; i <= kBurst; ++i)
    append_command("{\"id\":" + std::to_string(i) + ",\"method\":\"X.Y\"}");
  auto events = records(kEventTopic, kBurst, 180s);
  ASSERT_EQ(events.size(), std::size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(json::parse(events[std::size_t(i)])["id"], i + 1) << events[std::size_t(i)];
  }

  for (int i = 1; i <= 100; ++i)
    append_command("{\"id\":" + std::to_string(1000 + i) + ",\"method\":\"X.Y\"}");
  auto more = cluster_->command("wait-records " + std::string(kEventTopic) + " 0 " +
                                std::to_string(kBurst + 5) + " 60000");
  ASSERT_TRUE(more.ok) << more.error;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_daemon(), "exit 0");
  const auto took = std::chrono::steady_clock::now() - asked;
  // A hang guard, not a timing check: one reply, the 2 s pause, and room.
  EXPECT_LT(took, 20s);
  // The commands still queued are not sent, and not committed (see below).
}

// A backlog of command records far beyond what the consumer holds in memory
// (30 records of 1 MB behind the first command, all waiting before the
// daemon starts): the fetch stream waits on its own connection while the
// reply to the first command is published, so every command is answered
// once and in order, no publication times out, and SIGTERM ends the daemon
// at once. The large records are not JSON (the daemon drops them), which
// keeps the energy server out of the test's time; a short socket wait makes
// a publication stuck behind fetch data fail within it.
// Disabled in the suite: the daemon logs the text of every record it takes,
// so 30 MB through the Debug build take one to two minutes, beyond the
// whole-daemon tests' budget; the consumer's own test
// (ABacklogBeyondTheBoundHoldsUpNeitherAPublicationNorTheCommit) shows the
// same on the client. Run it with --gtest_also_run_disabled_tests.
TEST_F(Bridge, DISABLED_ABacklogBeyondTheConsumersBoundHoldsUpNoReplyAndNoneIsPublishedTwice) {
  start_energy();
  // Unpaced: a leader that paces the stream never sends past the bound.
  start_cluster({kCommandTopic, kEventTopic, kDataTopic}, {"--unpaced"});
  energy("reply X.Y success {\"ok\":true}");
  auto command = [](int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"X.Y\"}"; };
  append_command(command(1));
  const std::string large = "{\"pad\":\"" + std::string(1'000'000, 'p');  // cut short: not JSON
  for (int i = 0; i < 30; ++i) append_command(large);
  constexpr int kCommands = 4;
  for (int id = 2; id <= kCommands; ++id) append_command(command(id));
  sb::RunOptions env;
  env.env = {"FLV_SOCKET_WAIT=5"};
  start_daemon({}, env);
  auto events = records(kEventTopic, kCommands, 120s);
  ASSERT_EQ(events.size(), std::size_t(kCommands));
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(json::parse(events[std::size_t(i)])["id"], i + 1) << events[std::size_t(i)];
  }

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_daemon(), "exit 0");
  // A hang guard, not a timing check: the 2 s pause and room.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  // Nothing published twice, every command forwarded once, nothing timed out.
  EXPECT_EQ(records(kEventTopic).size(), std::size_t(kCommands));
  std::size_t forwarded = 0;
  for (const auto& r : energy_requests()) forwarded += r.value("method", "") == "X.Y";
  EXPECT_EQ(forwarded, std::size_t(kCommands));
  for (const auto& l : lines()) {
    EXPECT_EQ(l.entry.dump().find("Timed out: "), std::string::npos) << l.message.substr(0, 200);
  }
}

// SIGTERM while a reply is being published: the publication ends first (it
// lands, or fails with its ERROR line), then the command loop sees the
// cancellation, and the shutdown lines come last. The cluster holds back its
// produce answers, and the signal goes once the produce request has arrived,
// so the publication is known to be in flight. The hold applies to each of
// the publication's produce requests (its flush sends a second, empty one):
// 1.2 s leaves a loaded machine room to send the signal in time, and both
// answers come within the 3 s that a publication still has once the token is
// cancelled.
class PublicationAtSigterm : public Bridge {
 protected:
  // The correlation ids of the produce requests the SPUs have received so far.
  std::vector<std::string> produce_requests() {
    std::vector<std::string> ids;
    for (const auto& l : cluster("requests spus").lines) {
      // "request: spu <id> <connection> <api key> <version> <correlation id> ..."
      std::istringstream in(l);
      std::string word, api, version, id;
      in >> word >> word >> word >> word >> api >> version >> id;
      if (api == "0") ids.push_back(id);
    }
    return ids;
  }

  // Waits until the SPUs have received more than `before` produce requests.
  void wait_for_produce_request(std::size_t before) {
    for (int i = 0; i < 600 && produce_requests().size() == before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(produce_requests().size(), before);
  }

  // The first of `all` that starts with `prefix` (and, when given, is the
  // answer line of the request with that correlation id); -1 if none.
  static std::ptrdiff_t index_of(const std::vector<Line>& all, const std::string& prefix,
                                 const std::string& correlation_id = "") {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].message.rfind(prefix, 0) != 0) continue;
      if (!correlation_id.empty() &&
          (all[i].entry.value("FSPAN", "").rfind("run:send_receive_with_retry", 0) != 0 ||
           all[i].entry.value("FCORRELATION_ID", "") != correlation_id)) {
        continue;
      }
      return std::ptrdiff_t(i);
    }
    return -1;
  }

  // Up to the first poll; then the cluster commands `faults`, and a command
  // whose reply the daemon publishes, up to the publication's first produce
  // request. `before`: the count of produce requests ahead of it.
  void start_publication(const std::vector<std::string>& faults, std::size_t& before) {
    ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
    before = produce_requests().size();
    for (const auto& f : faults) cluster(f);
    energy(R"(reply X.Y success {"in":"flight"})");
    append_command(R"({"id":5,"method":"X.Y"})");
    ASSERT_NO_FATAL_FAILURE(wait_for_produce_request(before));
  }

  // `faults`: cluster commands for the publication; `lands`: its outcome.
  void run(const std::vector<std::string>& faults, bool lands) {
    std::size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(start_publication(faults, before));
    // The publication's first produce request carries its batch (a flush
    // may send a second, empty one).
    const auto ids = produce_requests();
    const std::string& batch_request = ids[before];
    EXPECT_EQ(stop_daemon(SIGTERM, 60s), "exit 0");

    auto all = lines();
    auto at = [&](const std::string& prefix, const std::string& correlation_id = "") {
      return index_of(all, prefix, correlation_id);
    };
    const auto signal = at("Received signal 15, shutting down...");
    const auto loop_end = at("Cancellation token received in Fluvio. Exiting fetch loop.");
    // The answer to the request with the batch.
    const auto answered = at("receive serial message", batch_request);
    const auto error = at("Error sending topic msg: ");
    ASSERT_GE(signal, 0);
    ASSERT_GE(loop_end, 0) << tail(all, signal);
    EXPECT_LT(signal, answered);
    EXPECT_LT(answered, loop_end);
    auto events = records(kEventTopic);
    if (lands) {
      EXPECT_EQ(error, -1) << all[std::size_t(error)].message;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], R"({"id":5,"params":{"in":"flight"},"sn":"SN1","status":"success"})");
    } else {
      ASSERT_GE(error, 0);
      const auto& line = all[std::size_t(error)];
      EXPECT_EQ(line.priority, kError);
      EXPECT_EQ(line.target, "brisk_core::fluvio");
      EXPECT_EQ(line.message.rfind("Error sending topic msg: Unable to send message to topic: ", 0),
                0u)
          << line.message;
      EXPECT_LT(answered, error);
      EXPECT_LT(error, loop_end);
      EXPECT_TRUE(events.empty());
    }
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].message, "Daemon shutdown complete.");
    EXPECT_EQ(all.back().message, "Shutdown finished!");
  }
};

TEST_F(PublicationAtSigterm, ASlowAnswerLands) { run({"slow 1200"}, true); }

TEST_F(PublicationAtSigterm, ASlowRefusalFails) { run({"slow 1200", "fail-produce 56"}, false); }

// The cluster stops answering altogether (its process is stopped) while a
// reply is being published: SIGTERM still ends the daemon within seconds.
// The publication in flight gets a short grace and is then given up with its
// ERROR line; the final commit, to the same stopped cluster, gets the same
// grace.
TEST_F(PublicationAtSigterm, AStalledClusterIsGivenUpOnAfterAShortGrace) {
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(start_publication({"slow 600000"}, before));
  const pid_t sim = cluster_->pid();
  ASSERT_EQ(::kill(sim, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{sim};
  // The guard: without the grace the publication runs out its retries
  // (minutes), and the daemon would still be running.
  EXPECT_EQ(stop_daemon(SIGTERM, 20s), "exit 0");

  auto all = lines();
  const auto signal = index_of(all, "Received signal 15, shutting down...");
  const auto error = index_of(all, "Error sending topic msg: ");
  const auto loop_end = index_of(all, "Cancellation token received in Fluvio. Exiting fetch loop.");
  ASSERT_GE(signal, 0);
  ASSERT_GE(error, 0) << tail(all, signal);
  EXPECT_LT(signal, error);
  EXPECT_LT(error, loop_end);
  const auto& line = all[std::size_t(error)];
  EXPECT_EQ(line.priority, kError);
  EXPECT_EQ(line.target, "brisk_core::fluvio");
  EXPECT_EQ(line.message.rfind("Error sending topic msg: Unable to send message to topic: ", 0), 0u)
      << line.message;
  EXPECT_NE(line.message.find("given up at shutdown after 3000 ms"), std::string::npos)
      << line.message;
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().message, "Shutdown finished!");
}

// The cluster holds back every produce answer (the rest it answers) while a
// reply is being published: once the grace has run out the publication is
// given up and cancelled. No produce request goes out after the line (its
// retries ran on until the cluster client was torn down), and the cluster
// client ends within its wind-down, its runtime joined, since nothing of the
// publication holds it any more.
TEST_F(PublicationAtSigterm, AGivenUpPublicationIsCancelled) {
  std::size_t before = 0;
  ASSERT_NO_FATAL_FAILURE(start_publication({"slow 600000"}, before));
  EXPECT_EQ(stop_daemon(SIGTERM, 30s), "exit 0");

  auto all = lines();
  const auto error = index_of(all, "Error sending topic msg: ");
  ASSERT_GE(error, 0) << tail(all, 0);
  EXPECT_EQ(all[std::size_t(error)].message,
            "Error sending topic msg: Unable to send message to topic: given up at shutdown after "
            "3000 ms");
  for (auto i = std::size_t(error) + 1; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].message == "sending request" && all[i].entry.value("FAPI", "") == "0")
        << "a produce request after the publication was given up" << tail(all, error);
    EXPECT_EQ(all[i].message.rfind("The cluster client did not end within ", 0), std::string::npos)
        << all[i].message;
  }
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].message, "Daemon shutdown complete.");
  EXPECT_EQ(all.back().message, "Shutdown finished!");
}

// SIGTERM in the middle of a burst at a slow energy server: the commands
// still queued for the energy server are not sent, and no commit goes past
// the first of them, so they are consumed again after a restart instead of
// being lost; one WARN line counts them.
TEST_F(Bridge, SigtermMidBurstCommitsNoCommandThatDidNotReachTheEnergyServer) {
  ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
  energy("reply X.Y success {\"ok\":true}");
  energy("slow X.Y 100");
  constexpr int kBurst = 80;          // more than the queue holds
  std::map<std::int64_t, int> id_at;  // command id by record offset
  for (int i = 1; i <= kBurst; ++i) {
    auto appended = cluster("append " + std::string(kCommandTopic) +
                            " 0 {\"id\":" + std::to_string(i) + ",\"method\":\"X.Y\"}");
    ASSERT_EQ(appended.lines.size(), 1u);
    id_at[std::stoll(appended.lines[0])] = i;
  }
  // A few replies are out; by then the queue to the energy server is full.
  auto some = cluster_->command("wait-records " + std::string(kEventTopic) + " 0 5 60000");
  ASSERT_TRUE(some.ok) << some.error;
  EXPECT_EQ(stop_daemon(), "exit 0");

  // The last commit counts.
  std::optional<std::int64_t> committed;
  if (const auto all = command_commits(cluster("commits").lines); !all.empty())
    committed = all.back();
  ASSERT_TRUE(committed) << "no commit of the command topic";
  std::set<int> reached;
  for (const auto& r : energy_requests()) {
    if (r.value("method", "") == "X.Y") reached.insert(r["id"].get<int>());
  }
  std::vector<int> lost;  // committed, never sent
  for (const auto& [offset, id] : id_at) {
    if (offset <= *committed && reached.count(id) == 0) lost.push_back(id);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " commands up to offset " << *committed
                            << " committed but never sent, the first with id " << lost.front();
  // The burst was cut short, and what was taken from the topic but not sent
  // is counted.
  ASSERT_LT(reached.size(), std::size_t(kBurst));
  const auto taken = count_lines("Received Fluvio request: ");
  const auto warned = wait_line("Shutdown left ", 1s);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->priority, kWarn);
  EXPECT_EQ(warned->target, "brisk_core::fluvio");
  EXPECT_EQ(warned->message.rfind(
                "Shutdown left " + std::to_string(taken - reached.size()) + " commands unsent", 0),
            0u)
      << warned->message << " (" << taken << " taken, " << reached.size() << " sent)";
}

// SIGTERM while a command waits for the energy-server client's writer (the
// energy server has gone away, so no connection takes it): the command was
// handed on, but never written, so its offset is not committed, and after a
// restart it is consumed again and forwarded.
TEST_F(Bridge, ACommandNotYetWrittenAtSigtermIsNotCommittedAndIsForwardedAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start_all("Fluvio loop started and consumer created."));
  energy(R"(reply X.Y success {"ok":true})");
  append_command(R"({"id":1,"method":"X.Y"})");
  records(kEventTopic, 1);
  energy("stop");
  ASSERT_TRUE(wait_line("Next connection attempt (number 1) in "));
  auto appended = cluster("append " + std::string(kCommandTopic) + R"( 0 {"id":2,"method":"X.Y"})");
  ASSERT_EQ(appended.lines.size(), 1u);
  const std::int64_t offset = std::stoll(appended.lines[0]);
  // The energy-server loop has taken it and handed it to the client.
  ASSERT_TRUE(wait_line(R"(Received request: Fluvio("{\"id\":2)"));
  EXPECT_EQ(stop_daemon(), "exit 0");
  // The last commit counts.
  std::optional<std::int64_t> committed;
  if (const auto all = command_commits(cluster("commits").lines); !all.empty())
    committed = all.back();
  ASSERT_TRUE(committed) << "no commit of the command topic";
  EXPECT_LT(*committed, offset) << "the unwritten command was committed";
  const auto warned = wait_line("Shutdown left 1 commands unsent", 1s);
  EXPECT_TRUE(warned);

  energy("start");
  stopped_ = false;
  start_daemon();
  const std::string reply = R"({"id":2,"params":{"ok":true},"sn":"SN1","status":"success"})";
  EXPECT_TRUE(event_published(reply, 240)) << "the command was not forwarded after the restart";
  std::size_t forwarded = 0;
  for (const auto& r : energy_requests()) {
    forwarded += r.value("method", "") == "X.Y" && r.value("id", 0) == 2;
  }
  EXPECT_EQ(forwarded, 1u);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// SIGTERM while an UpdateChallenge call waits for room in a full outbox: the
// command loop is stuck in a publication whose answers are held back, the
// outbox holds 64 challenges of earlier calls, and one more call waits. The
// daemon still ends, and the waiting call is answered (published if the loop
// took one more item before it saw the cancellation, refused once the outbox
// is closed), not left hanging.
TEST_F(Bridge, SigtermWhileAChallengeWaitsOnAFullOutboxEndsTheDaemonAndAnswersTheCall) {
  start_energy();
  start_cluster();
  sb::RunOptions env;
  env.env = {"FLV_SOCKET_WAIT=10"};
  start_daemon({}, env);
  ASSERT_TRUE(wait_line("DBus service started successfully"));
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);
  cluster("slow 600000");
  // One publication in flight and 64 queued: every call so far is answered.
  for (int i = 1; i <= 65; ++i) {
    auto r = update_challenge({}, "C" + std::to_string(i));
    ASSERT_TRUE(r.status.success()) << i << ": " << r.err;
  }
  sb::RunResult waiting;
  std::thread caller([&] { waiting = update_challenge({}, "WAITING", 240s); });
  // The call has reached the service and waits (a call that arrived after
  // the signal would wait the same way: the loop is still publishing).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_lines("Code challenge updated to: WAITING"), 0u);
  ::kill(daemon_pid_, SIGTERM);
  ASSERT_TRUE(wait_line("Received signal 15, shutting down..."));
  // Answers flow again: the publication in flight ends at its next attempt,
  // and the loop's remaining turns go quickly.
  cluster("slow 0");
  auto status = sb::wait_for_exit(daemon_pid_, 180s);
  stopped_ = true;
  caller.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display(), "exit 0");
  EXPECT_FALSE(waiting.timed_out);
  if (waiting.status.success()) {
    EXPECT_EQ(waiting.out, "s \"New Code Challenge String is: WAITING\"\n");
    EXPECT_EQ(count_lines("Code challenge updated to: WAITING"), 1u);
  } else {
    EXPECT_NE(waiting.err.find("Unable to forward the code challenge"), std::string::npos)
        << waiting.err;
    EXPECT_EQ(count_lines("Code challenge updated to: WAITING"), 0u);
  }
  auto all = messages();
  // The two loops end in either order: the bus thread is free once the call
  // has its room or the outbox has closed.
  for (const char* end : {"Cancellation token received in Fluvio. Exiting fetch loop.",
                          "DBus service shutdown complete."}) {
    expect_in_order(all, {"Received signal 15, shutting down...", end,
                          "All tasks finished. Exiting.", "Daemon shutdown complete."});
  }
  EXPECT_EQ(all.back(), "Shutdown finished!");
}

// A produce request refused with an error code: the line of the queued
// message comes first (it is logged before the flush), then the failure;
// the next publication goes through.
TEST_F(Bridge, ARefusedPublicationIsLoggedAndTheNextOneLands) {
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  cluster("fail-produce 56");
  energy(R"(notify {"id":4000000001,"notification":"N.One"})");
  auto failed = wait_line("Error sending topic msg: ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->priority, kError);
  EXPECT_EQ(failed->message.rfind("Error sending topic msg: Unable to send message to topic: ", 0),
            0u)
      << failed->message;
  auto all = messages();
  auto sent = std::find(all.begin(), all.end(), "Sent fluvio message to topic corvale-hems-event");
  auto error = std::find(all.begin(), all.end(), failed->message);
  EXPECT_LT(sent, error) << "the queued line comes before the failure";

  ASSERT_NO_FATAL_FAILURE(expect_one_published_notification(4000000002, "N.Two"));
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The SPU closes its connections: the command stream reports its error once
// and is not reopened; publications reconnect and land.
TEST_F(Bridge, LostSpuConnectionsEndTheCommandStreamButNotThePublications) {
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  cluster("drop spus");
  ASSERT_TRUE(wait_line("Error getting record from Fluvio: "));
  ASSERT_NO_FATAL_FAILURE(expect_one_published_notification(4000000003, "N.After"));

  append_command(R"({"id":9,"method":"Never.Forwarded"})");
  energy(R"(notify {"id":4000000004,"notification":"N.Later"})");
  records(kEventTopic, 2);
  std::this_thread::sleep_for(1s);
  for (const auto& r : energy_requests()) EXPECT_NE(r.value("method", ""), "Never.Forwarded");
  EXPECT_EQ(count_lines("Error getting record from Fluvio: "), 1u);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The energy server goes away and comes back: the client reconnects, and
// polls and commands go on.
TEST_F(Bridge, AnEnergyServerRestartIsRiddenOut) {
  start_energy();
  start_cluster();
  start_daemon({"-p", "1"});
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);
  energy("stop");
  std::this_thread::sleep_for(1500ms);
  energy("start");
  energy("reply X.Y success {\"back\":true}");
  append_command(R"({"id":77,"method":"X.Y"})");
  auto events = records(kEventTopic, 1, 60s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"id":77,"params":{"back":true},"sn":"SN1","status":"success"})");
  const auto polls_before = records(kDataTopic).size();
  records(kDataTopic, polls_before + 1, 30s);
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// Bytes that are not JSON from the energy server, and garbage on the SPU
// connections: each peer's error lines, and the daemon goes on.
TEST_F(Bridge, GarbageFromEitherPeerLeavesTheDaemonRunning) {
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  energy("send }{ not json at all");
  // What follows garbage in the same read is dropped with it, so the
  // notification goes only once the daemon has read the garbage.
  ASSERT_TRUE(wait_line("Error parsing the json slice: "));
  cluster("garbage spus");
  ASSERT_NO_FATAL_FAILURE(expect_one_published_notification(4000000005, "N.Still", 60s));
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// Under a sanitizer the daemon's memory is mostly the sanitizer's own
// (shadow memory, a quarantine of freed blocks) and it runs many times slower.
constexpr bool kSanitized = platform::kAddressSanitizer || platform::kThreadSanitizer;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
std::size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The daemon's messages of one priority, read through journalctl's own field
// match: a flood leaves far too many records to read them all.
std::vector<std::string> messages_at(int priority) {
  sb::sync_journal();
  auto r = sb::run({"journalctl", "-o", "json", "--all", "--no-pager",
                    "SYSLOG_IDENTIFIER=brisk-daemon", "PRIORITY=" + std::to_string(priority)});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j.value("MESSAGE", ""));
  }
  return out;
}

// The energy server floods the daemon with notifications far faster than it
// publishes them, ten times more than the backlog of waiting notifications
// holds (4096 messages): the daemon's resident memory grows by no more than
// the backlog's 4 MiB and some room, the oldest are dropped with one line
// per burst, a command sent mid-flood is answered, and at SIGTERM what still
// waits goes with one line instead of one each.
TEST_F(Bridge, ANotificationFloodStaysWithinTheBacklogAndCommandsAreStillAnswered) {
  constexpr std::size_t kFlood = kSanitized ? 12'000 : 40'000;
  constexpr std::size_t kBoundKib = std::size_t{4} * 1024, kRoomKib = std::size_t{8} * 1024;
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  energy(R"(reply X.Y success {"amid":"flood"})");
  const std::size_t before = status_kib(daemon_pid_, "VmRSS");
  ASSERT_GT(before, 0u);
  energy("flood " + std::to_string(kFlood) + " 400");
  append_command(R"({"id":8,"method":"X.Y"})");
  const std::string reply = R"({"id":8,"params":{"amid":"flood"},"sn":"SN1","status":"success"})";
  EXPECT_TRUE(event_published(reply, 240)) << "the command's reply was not published";

  const std::string dropped = "Notifications arrive faster than they are passed on: dropped the ";
  auto drop_lines = [&] {
    std::vector<std::string> out;
    for (auto& m : messages_at(kWarn)) {
      if (m.rfind(dropped, 0) == 0) out.push_back(m);
    }
    return out;
  };
  for (int i = 0; i < 240 && drop_lines().empty(); ++i) std::this_thread::sleep_for(250ms);
  ASSERT_FALSE(drop_lines().empty());
  if (!kSanitized) {
    const std::size_t peak = status_kib(daemon_pid_, "VmHWM");
    EXPECT_LT(peak - std::min(peak, before), kBoundKib + kRoomKib)
        << "resident " << before << " KiB before the flood, peak " << peak << " KiB";
  }

  ::kill(daemon_pid_, SIGTERM);
  auto status = sb::wait_for_exit(daemon_pid_, 60s);
  stopped_ = true;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display(), "exit 0");
  std::size_t drops = 0, discarded_at_end = 0;
  const auto lines_of_drops = drop_lines();
  for (const auto& m : lines_of_drops) drops += std::stoull(m.substr(dropped.size()));
  // What still waits at shutdown goes with one line: "Discarding N ..." when
  // the parser stops first, "Discarded N ..." when the bridge has already
  // let go of the notification queue.
  for (const std::string at_end : {"Discarding ", "Discarded "}) {
    for (const auto& m : messages_at(kWarn)) {
      if (m.rfind(at_end, 0) == 0) discarded_at_end += std::stoull(m.substr(at_end.size()));
    }
  }
  // Every notification was published, dropped in a burst or dropped at the
  // end, but for the few in the queues between the loops.
  const std::size_t published = records(kEventTopic).size() - 1;
  EXPECT_GE(published + drops + discarded_at_end + 200, kFlood)
      << published << " published, " << drops << " dropped, " << discarded_at_end << " at the end";
  EXPECT_GT(drops, 0u);
  // One burst; a slow, sanitized daemon may pause long enough to split it.
  EXPECT_LE(lines_of_drops.size(), kSanitized ? 10u : 3u);
  std::size_t discarded_one_by_one = 0;
  for (const auto& m : messages_at(kError)) {
    discarded_one_by_one += m.rfind("Notification channel closed, discarding message: ", 0) == 0;
  }
  EXPECT_LE(discarded_one_by_one, 2u);
  auto info = messages_at(kInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "Shutdown finished!");
}

// A flood of large notifications while the cluster holds back every produce
// answer, so nothing downstream moves: what waits on the whole way to
// publication stays within the bound (4 MiB, here four of the messages),
// where the queues behind the client's backlog alone would hold some 170 MB;
// the drop line comes while publishing is still stalled; and once the
// cluster answers again a command is answered and its reply published.
TEST_F(Bridge, AFloodOfLargeNotificationsAtAStalledClusterStaysWithinTheBound) {
  // Each just below the producer's largest request (1 MiB) once published.
  // Sixty of them are about 54 MB: twice the limit below, and all of it
  // would fit in the queues behind the backlog if those were not bounded
  // too, so the flood shows them without parsing hundreds of megabytes.
  constexpr std::size_t kFlood = 60, kBytes = 900'000;
  // The bound, the publication under way (the message's text and its
  // batch), the reader's buffer and the allocator's slack.
  constexpr std::size_t kBoundKib = std::size_t{4} * 1024, kRoomKib = std::size_t{24} * 1024;
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  cluster("slow 600000");
  const std::size_t before = status_kib(daemon_pid_, "VmRSS");
  ASSERT_GT(before, 0u);
  energy("flood " + std::to_string(kFlood) + " " + std::to_string(kBytes));
  const std::string dropped = "Notifications arrive faster than they are passed on: dropped the ";
  // The journal holds some 200 MB of debug records by then: a warning is
  // looked for among the warnings.
  ASSERT_TRUE(wait_line(dropped, 120s, LOG_WARNING)) << "no drop line while publishing is stalled";
  if (!kSanitized) {
    const std::size_t peak = status_kib(daemon_pid_, "VmHWM");
    EXPECT_LT(peak - std::min(peak, before), kBoundKib + kRoomKib)
        << "resident " << before << " KiB before the flood, peak " << peak << " KiB";
  }

  cluster("slow 0");
  energy(R"(reply X.Y success {"after":"flood"})");
  append_command(R"({"id":9,"method":"X.Y"})");
  const std::string reply = R"({"id":9,"params":{"after":"flood"},"sn":"SN1","status":"success"})";
  EXPECT_TRUE(event_published(reply, 480)) << "the command's reply was not published";
  EXPECT_EQ(stop_daemon(SIGTERM, 60s), "exit 0");
}

// A memory cgroup of its own for the daemon: cgroup v2 where its memory
// controller is there, v1 otherwise (as a child of the test's own group, so
// that whatever limits the test limits it too). A process's charge stays
// where it was when it moves, so the test starts the daemon from within the
// group: the limit is then on all the daemon holds. Removed at the end, what
// still runs in it moved back out first.
class MemoryGroup {
 public:
  // Empty `error()` once made, limited to `limit` bytes without swap.
  explicit MemoryGroup(std::size_t limit) {
    std::string controllers;
    std::getline(std::ifstream("/sys/fs/cgroup/cgroup.controllers"), controllers);
    v2_ = (" " + controllers + " ").find(" memory ") != std::string::npos;
    const std::string root = v2_ ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    if (!v2_ && !std::filesystem::exists(root + "/memory.limit_in_bytes")) {
      error_ = "no memory cgroup: neither cgroup v2 with its memory controller nor cgroup v1's";
      return;
    }
    // "<id>:<controllers>:<path>": v2's line has no controllers, v1's names memory.
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      const std::string names = "," + line.substr(a + 1, b - a - 1) + ",";
      if (v2_ ? names == ",," : names.find(",memory,") != std::string::npos)
        home_ = root + line.substr(b + 1);
    }
    if (home_.empty()) {
      error_ = "the test's own memory cgroup is not in /proc/self/cgroup";
      return;
    }
    // A v2 group with processes cannot pass controllers to its children:
    // there the group goes beside the test's.
    std::string parent = home_;
    if (v2_ && home_ != root) parent = home_.substr(0, home_.rfind('/'));
    // Every sandbox has its own process ids: a random name keeps the groups
    // of tests side by side apart.
    std::random_device random;
    path_ = parent + "/brisk-e2e-" + std::to_string(random()) + std::to_string(random());
    if (::mkdir(path_.c_str(), 0755) != 0) {
      error_ = path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    const std::string bytes = std::to_string(limit);
    const bool limited =
        v2_ ? write("memory.max", bytes) && write("memory.swap.max", "0")
            : write("memory.limit_in_bytes", bytes) &&
                  (!std::filesystem::exists(path_ + "/memory.memsw.limit_in_bytes") ||
                   write("memory.memsw.limit_in_bytes", bytes));
    if (!limited) error_ = path_ + ": the limit could not be set";
  }
  ~MemoryGroup() {
    if (path_.empty()) return;
    std::ifstream procs(path_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) {
      std::ofstream(home_ + "/cgroup.procs") << pid << std::flush;
    }
    ::rmdir(path_.c_str());
  }
  const std::string& error() const { return error_; }
  bool v2() const { return v2_; }

  bool move_in(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }
  bool move_out(pid_t pid) {
    std::ofstream out(home_ + "/cgroup.procs");
    out << pid << std::flush;
    return bool(out);
  }
  // What the group is charged now and at most so far, in bytes.
  std::size_t usage() { return number(v2_ ? "memory.current" : "memory.usage_in_bytes"); }
  std::size_t peak() { return number(v2_ ? "memory.peak" : "memory.max_usage_in_bytes"); }
  // Processes the kernel's OOM killer ended in the group.
  std::size_t oom_kills() {
    std::ifstream in(path_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
    for (std::string key, value; in >> key >> value;) {
      if (key == "oom_kill") return std::stoull(value);
    }
    return 0;
  }

 private:
  bool write(const std::string& file, const std::string& text) {
    std::ofstream out(path_ + "/" + file);
    out << text << std::flush;
    return bool(out);
  }
  std::size_t number(const std::string& file) {
    std::size_t n = 0;
    std::ifstream(path_ + "/" + file) >> n;
    return n;
  }

  bool v2_ = false;
  std::string home_, path_, error_;
};

// A backlog of large commands at an energy server that answers each after a
// second: 90 commands of 2 MB, appended at once as soon as the daemon is up
// (so that its size at rest is known first). The queues between the two
// loops hold them by their bytes (1 MiB each), not 64 of them, so the daemon
// grows by no more than its stated bound, every command is forwarded once and
// every reply published once, and once the backlog has drained the daemon
// gives the memory back.
class LargeCommandBacklog : public Bridge {
 protected:
  static constexpr int kCommands = kSanitized ? 12 : 90;
  static constexpr std::size_t kBytes = 2'000'000;

  // Returns the daemon's resident size at rest, in KiB. The daemon starts
  // in `group` if one is given: the test itself is in it only while it
  // starts the daemon, since reading the journal could take a lot.
  std::size_t start_then_backlog(MemoryGroup* group = nullptr) {
    start_energy();
    start_cluster();
    energy("reply X.Y success {\"ok\":true}");
    energy("slow X.Y 1000");
    if (group) {
      EXPECT_TRUE(group->move_in(::getpid()));
    }
    start_daemon();
    if (group) {
      EXPECT_TRUE(group->move_out(::getpid()));
    }
    EXPECT_TRUE(wait_line("Fluvio loop started and consumer created."));
    records(kDataTopic, 1);  // the first poll is through
    const std::size_t idle = status_kib(daemon_pid_, "VmRSS");
    if (group) charge_at_rest_ = group->usage();
    const std::string pad(kBytes, 'p');
    for (int id = 1; id <= kCommands; ++id) {
      append_command("{\"id\":" + std::to_string(id) +
                     ",\"method\":\"X.Y\",\"params\":{\"pad\":\"" + pad + "\"}}");
    }
    return idle;
  }

  // Every command forwarded once and its reply published once, in order.
  void expect_each_once() {
    // A minute at a time: the peer's answer must come within its own wait.
    const std::string wait =
        "wait-records " + std::string(kEventTopic) + " 0 " + std::to_string(kCommands) + " 50000";
    for (int i = 0; i < 10 && !cluster_->command(wait).ok; ++i) {
    }
    auto events = records(kEventTopic);
    ASSERT_EQ(events.size(), std::size_t(kCommands));
    for (int i = 0; i < kCommands; ++i) {
      EXPECT_EQ(json::parse(events[std::size_t(i)])["id"], i + 1) << events[std::size_t(i)];
    }
    std::size_t forwarded = 0;
    for (const auto& r : energy_requests()) forwarded += r.value("method", "") == "X.Y";
    EXPECT_EQ(forwarded, std::size_t(kCommands));
  }

  std::size_t charge_at_rest_ = 0;  // the daemon's memory cgroup's, in bytes
};

TEST_F(LargeCommandBacklog, StaysWithinTheBoundAndGivesTheMemoryBack) {
  // The stated bound of what waits (README: the queues' 1 MiB each, the
  // consumer's 16 MiB and its 2 MiB of read buffers, the replies read in
  // 1 MiB) and room for what is in hand: a command's record, its text, its
  // parsed form, the text written and the log lines that show it.
  constexpr std::size_t kBoundKib = std::size_t{21} * 1024, kRoomKib = std::size_t{20} * 1024;
  const std::size_t idle = start_then_backlog();
  ASSERT_GT(idle, 0u);
  ASSERT_NO_FATAL_FAILURE(expect_each_once());
  if (kSanitized) return;
  const std::size_t peak = status_kib(daemon_pid_, "VmHWM");
  EXPECT_LT(peak - std::min(peak, idle), kBoundKib + kRoomKib)
      << "resident " << idle << " KiB at rest, peak " << peak << " KiB";
  // Given back once the last large command is through: near the size at
  // rest (the allocator keeps some of what it had).
  constexpr std::size_t kKeptKib = std::size_t{8} * 1024;
  std::size_t after = 0;
  for (int i = 0; i < 100; ++i) {
    after = status_kib(daemon_pid_, "VmRSS");
    if (after < idle + kKeptKib) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(after, idle + kKeptKib)
      << "resident " << idle << " KiB at rest, " << after << " KiB after the backlog";
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The same backlog in a memory cgroup of 24 MiB in all: the daemon at rest
// and everything it holds for the backlog. The kernel may reclaim the
// daemon's file pages there, but not its heap (no swap either): the daemon
// is not killed, and every command is forwarded once.
TEST_F(LargeCommandBacklog, RunsInATwentyFourMebibyteMemoryCgroup) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory is beyond any such limit";
  MemoryGroup group(std::size_t{24} << 20);
  if (!group.error().empty()) GTEST_SKIP() << group.error();
  start_then_backlog(&group);
  ASSERT_NO_FATAL_FAILURE(expect_each_once());
  EXPECT_EQ(group.oom_kills(), 0u);
  EXPECT_EQ(::kill(daemon_pid_, 0), 0) << "the daemon is gone";
  std::cout << "memory cgroup (v" << (group.v2() ? 2 : 1) << "): " << (charge_at_rest_ >> 10)
            << " KiB at rest, peak " << (group.peak() >> 10) << " KiB\n";
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The controller goes away: its watch streams end, and publishing to the
// topics already known goes on over the SPU connections.
TEST_F(Bridge, PublishingGoesOnWhenTheControllerGoesAway) {
  ASSERT_NO_FATAL_FAILURE(start_all_to_first_poll());
  cluster("stop controller");
  ASSERT_NO_FATAL_FAILURE(expect_one_published_notification(4000000006, "N.NoController", 60s));
  EXPECT_EQ(stop_daemon(), "exit 0");
}

}  // namespace
