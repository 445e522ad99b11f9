// The daemon's whole job, end to end: start-up and shutdown, the poll, a
// command and its reply, a code challenge over the system bus, and the
// faults of its peers.
#include "bridge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

using namespace e2e;
using nlohmann::json;

namespace {

constexpr int kError = 3, kWarn = 4, kInfo = 5, kDebug = 6;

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
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("All tasks spawned successfully"));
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
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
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

TEST_F(Bridge, NotificationsOfTheEnergyServerGoToTheEventTopic) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("All tasks spawned successfully"));
  energy(
      R"(notify {"id":4000000000,"notification":"Energy.PowerBalanceChanged","params":{"p":1}})");
  auto events = records(kEventTopic, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      R"({"id":4000000000,"notification":"Energy.PowerBalanceChanged","params":{"p":1},"sn":"SN1"})");
  EXPECT_EQ(stop_daemon(), "exit 0");
}

TEST_F(Bridge, UpdateChallengeOverTheSystemBusIsPublishedAsACodeChallenge) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("DBus service started successfully"));
  auto call = [](std::vector<std::string> as_user, const std::string& text) {
    for (const char* a :
         {"busctl", "--system", "call", "org.veridane.Claiming", "/org/veridane/Claiming",
          "org.veridane.Claiming1", "UpdateChallenge", "s"}) {
      as_user.emplace_back(a);
    }
    as_user.push_back(text);
    return sb::run(as_user);
  };
  auto root = call({}, "A1B2");
  EXPECT_TRUE(root.status.success()) << root.err;
  EXPECT_EQ(root.out, "s \"New Code Challenge String is: A1B2\"\n");
  auto nobody = call({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "EVIL");
  EXPECT_FALSE(nobody.status.success());

  auto events = records(kEventTopic, 1);
  ASSERT_EQ(events.size(), 1u);
  auto v = json::parse(events[0]);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts on reading; the text itself must keep the fixed order.
  EXPECT_EQ(events[0].find("{\"id\":"), 0u) << events[0];
  EXPECT_LT(events[0].find("\"sn\":\"SN1\""), events[0].find("\"timestamp\":")) << events[0];
  EXPECT_LT(events[0].find("\"timestamp\":"), events[0].find("\"message\":\"A1B2\"")) << events[0];
  EXPECT_EQ(events[0].back(), '}');
  EXPECT_TRUE(v["id"].is_number_unsigned());
  EXPECT_EQ(v["timestamp"].get<std::string>().back(), 'Z');
  EXPECT_TRUE(wait_line("Code challenge updated to: A1B2"));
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

TEST_F(Bridge, ASecondInstanceFailsOnThePidFileLockAfterConnecting) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("All tasks spawned successfully"));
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
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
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
  // Commands taken after the energy-server loop ended are dropped with
  // "Error sending Fluvio request to Talvik: channel closed".
}

// A produce request refused with an error code: the line of the queued
// message comes first (it is logged before the flush), then the failure;
// the next publication goes through.
TEST_F(Bridge, ARefusedPublicationIsLoggedAndTheNextOneLands) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);  // the first poll is through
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

  energy(R"(notify {"id":4000000002,"notification":"N.Two"})");
  auto events = records(kEventTopic, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["notification"], "N.Two");
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The SPU closes its connections: the command stream reports its error once
// and is not reopened; publications reconnect and land.
TEST_F(Bridge, LostSpuConnectionsEndTheCommandStreamButNotThePublications) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);
  cluster("drop spus");
  ASSERT_TRUE(wait_line("Error getting record from Fluvio: "));
  energy(R"(notify {"id":4000000003,"notification":"N.After"})");
  auto events = records(kEventTopic, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["notification"], "N.After");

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
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);
  energy("send }{ not json at all");
  cluster("garbage spus");
  energy(R"(notify {"id":4000000005,"notification":"N.Still"})");
  auto events = records(kEventTopic, 1, 60s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["notification"], "N.Still");
  EXPECT_EQ(stop_daemon(), "exit 0");
}

// The controller goes away: its watch streams end, and publishing to the
// topics already known goes on over the SPU connections.
TEST_F(Bridge, PublishingGoesOnWhenTheControllerGoesAway) {
  start_energy();
  start_cluster();
  start_daemon();
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  records(kDataTopic, 1);
  cluster("stop controller");
  energy(R"(notify {"id":4000000006,"notification":"N.NoController"})");
  auto events = records(kEventTopic, 1, 60s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0])["notification"], "N.NoController");
  EXPECT_EQ(stop_daemon(), "exit 0");
}

}  // namespace
