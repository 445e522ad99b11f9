// The sandbox itself: private paths, loopback, orphan reaping, command runs
// and the journal read-back that the whole-daemon tests build on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "harness.hpp"

namespace sb = testbed::sandbox;

namespace {

TEST(Sandbox, OwnsTheDaemonsFixedPathsAndHasLoopback) {
  SANDBOX_OR_SKIP();
  struct stat st {};
  ASSERT_EQ(::stat(sb::kJournalSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  for (const char* dir : {"/tmp", "/data", "/run"}) {
    std::string probe = std::string(dir) + "/sandbox-probe";
    EXPECT_TRUE(std::ofstream(probe) << "x") << dir;
  }
  EXPECT_NE(::access("/tmp/briskd.pid", F_OK), 0) << "the sandbox starts without a pid file";
  std::ifstream cmdline("/proc/1/cmdline");
  std::string pid1;
  std::getline(cmdline, pid1, '\0');
  EXPECT_NE(pid1.find("sandbox-run"), std::string::npos) << pid1;

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(client);
  ::close(listener);
}

TEST(Sandbox, RunCollectsOutputsAndStatus) {
  SANDBOX_OR_SKIP();
  sb::RunOptions o;
  o.stdin_text = "from stdin";
  o.env = {"SANDBOX_TEST_VAR=set"};
  auto r = sb::run({"sh", "-c", "cat; echo \" $SANDBOX_TEST_VAR\"; echo oops >&2; exit 3"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.display(), "exit 3");
  EXPECT_EQ(r.out, "from stdin set\n");
  EXPECT_EQ(r.err, "oops\n");

  sb::RunOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto hung = sb::run({"sleep", "60"}, quick);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.status.display(), "signal 9");
}

TEST(Sandbox, Pid1ReapsOrphansAndReportsTheirStatus) {
  SANDBOX_OR_SKIP();
  // Each command leaves an orphan behind and prints its pid.
  const std::pair<std::string, std::string> cases[] = {
      {"(sleep 0.2; exit 7) >/dev/null 2>&1 & echo $!", "exit 7"},
      {"sh -c 'sleep 0.2; kill -KILL $$' >/dev/null 2>&1 & echo $!", "signal 9"},
  };
  for (const auto& [script, expected] : cases) {
    auto r = sb::run({"sh", "-c", script});
    ASSERT_EQ(r.status.display(), "exit 0") << r.err;
    pid_t orphan = std::stoi(r.out);
    auto status = sb::wait_for_exit(orphan);
    ASSERT_TRUE(status) << script;
    EXPECT_EQ(status->display(), expected) << script;
  }
}

TEST(Sandbox, CommandsCanRunWithoutAJournal) {
  SANDBOX_OR_SKIP();
  const std::vector<std::string> has_socket = {"test", "-S", sb::kJournalSocket};
  EXPECT_EQ(sb::run(has_socket).status.display(), "exit 0");
  sb::RunOptions no_journal;
  no_journal.journal = false;
  EXPECT_EQ(sb::run(has_socket, no_journal).status.display(), "exit 1");
  // The journal stays for everyone else.
  EXPECT_EQ(sb::run(has_socket).status.display(), "exit 0");
}

TEST(Sandbox, JournalRecordsAreReadableOnceSynced) {
  SANDBOX_OR_SKIP();
  sb::RunOptions o;
  o.stdin_text = "MESSAGE=hello sandbox\nSYSLOG_IDENTIFIER=sandbox-test\nPRIORITY=5\n";
  ASSERT_EQ(sb::run({"logger", "--journald"}, o).status.display(), "exit 0");
  ASSERT_TRUE(sb::sync_journal());
  auto records = sb::journal_records_where("SYSLOG_IDENTIFIER", "sandbox-test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["MESSAGE"], "hello sandbox");
}

TEST(Sandbox, WaitsForARecordLoggedLater) {
  SANDBOX_OR_SKIP();
  // A detached logger, writing after the test has started waiting.
  auto r = sb::run(
      {"sh", "-c", "(sleep 0.5; echo later | systemd-cat -t sandbox-later) >/dev/null 2>&1 &"});
  ASSERT_EQ(r.status.display(), "exit 0");
  auto record = sb::wait_for_journal_record(
      [](const nlohmann::json& j) { return j.value("SYSLOG_IDENTIFIER", "") == "sandbox-later"; });
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["MESSAGE"], "later");
}

// journald's socket queues as many datagrams as on a booted system: with
// journald stopped, a client with room enough in its own send buffer gets
// some 512 records in before the queue is full (10 on a namespace left at
// the kernel's default).
TEST(Sandbox, TheJournalQueuesDatagramsAsOnABootedSystem) {
  SANDBOX_OR_SKIP();
  std::ifstream sysctl("/proc/sys/net/unix/max_dgram_qlen");
  int length = 0;
  sysctl >> length;
  EXPECT_EQ(length, sb::kDatagramQueueLength);

  auto journald = sb::read_pid_file(sb::kJournaldPidFile);
  ASSERT_TRUE(journald);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sndbuf = 16 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf), 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sb::kJournalSocket);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::kill(*journald, SIGSTOP), 0);
  const std::string record = "MESSAGE=queued\nSYSLOG_IDENTIFIER=sandbox-queue\n";
  int queued = 0;
  while (queued < 10000 && ::send(fd, record.data(), record.size(), MSG_DONTWAIT) >= 0) ++queued;
  const int err = errno;
  ::kill(*journald, SIGCONT);
  ::close(fd);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_GE(queued, sb::kDatagramQueueLength);
  EXPECT_LE(queued, sb::kDatagramQueueLength + 1);
}

// A sandbox inside this one whose system bus ends at once: sandbox-run says
// so at once, with the service's own log, which lives in its private /run.
TEST(Sandbox, AServiceThatEndsAtOnceIsReportedWithItsLog) {
  SANDBOX_OR_SKIP();
  const std::string bin = "/tmp/fake-bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  {
    std::ofstream fake(bin + "/dbus-daemon");
    fake << "#!/bin/sh\necho \"no bus today: $*\"\nexit 3\n";
  }
  ASSERT_EQ(::chmod((bin + "/dbus-daemon").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  sb::RunOptions o;
  // Far less than the 60 s a service gets to start listening.
  o.timeout = std::chrono::seconds(30);
  auto r =
      sb::run({"env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"),
               e2e::build_path("testing/sandbox/sandbox-run"), "--bind", bin, "--", "echo", "ran"},
              o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.display(), "exit 125");
  EXPECT_EQ(r.out, "") << "the command ran without its system bus";
  EXPECT_NE(r.err.find("sandbox-run: dbus-daemon ended (exit 3) before it listened on "
                       "/run/dbus/system_bus_socket; its log:\nno bus today: --nofork"),
            std::string::npos)
      << r.err;
}

}  // namespace
