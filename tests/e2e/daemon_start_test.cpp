// brisk-daemon's start-up as a whole program: journal probe, command line and
// detaching, with the sandbox's real journald (or none).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

namespace sb = testing::sandbox;

namespace {

constexpr const char* kPidFile = "/tmp/briskd.pid";

class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    SANDBOX_OR_SKIP();
    if (!e2e::is_executable(e2e::daemon_path())) GTEST_SKIP() << "brisk-daemon is not built";
    ::unlink(kPidFile);
    reaped_before_ = sb::reaped().size();
  }

  sb::RunResult daemon(std::vector<std::string> args, const sb::RunOptions& options = {}) {
    args.insert(args.begin(), e2e::daemon_path());
    return sb::run(args, options);
  }

  // The invocation ended in the launching process: it wrote no pid file and
  // left no process behind, running or reaped by PID 1.
  void expect_no_fork(const std::string& what) {
    EXPECT_NE(::access(kPidFile, F_OK), 0) << what << ": a pid file was written";
    EXPECT_TRUE(sb::live_orphans().empty()) << what << ": a detached process runs";
    EXPECT_EQ(sb::reaped().size(), reaped_before_) << what << ": an orphan was reaped";
  }

  size_t reaped_before_ = 0;
};

TEST_F(DaemonStart, HelpListsTheOptionsInOrderAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = daemon({flag});
    EXPECT_EQ(r.status.display(), "exit 0") << flag;
    EXPECT_EQ(r.err, "") << flag;
    const std::string& out = r.out;
    size_t last = 0;
    for (const char* option : {"--config-path", "--talvik", "--fluvio", "--topics",
                               "--poll-interval", "--serial", "--help", "--version"}) {
      size_t at = out.find(option, last);
      EXPECT_NE(at, std::string::npos) << flag << ": " << option << " missing or out of order";
      if (at != std::string::npos) last = at;
    }
    for (const char* text :
         {"Configuration File Path (default: Settings.toml)", "Talvik Connection String",
          "Fluvio Connection String, e.g. \"127.0.0.1:9003\"",
          "Topic Names List, e.g. '[\"topic1\", \"topic2\"]'", "Polling-Intervall (Seconds)",
          "Serial Number"}) {
      EXPECT_NE(out.find(text), std::string::npos) << flag << ": " << text;
    }
    expect_no_fork(flag);
  }
}

TEST_F(DaemonStart, VersionExitsZero) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = daemon({flag});
    EXPECT_EQ(r.status.display(), "exit 0") << flag;
    EXPECT_EQ(r.out, "brisk-daemon 0.1.0\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
    expect_no_fork(flag);
  }
}

TEST_F(DaemonStart, UsageErrorsExitTwoBeforeForking) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"stray-positional"},
      {"--talvik"},      // missing value
      {"-s", "--help"},  // an option is no value
      {"--serial", "a", "--serial", "b"},
      {"-s", "a", "--serial", "b"},
      {"--fluvio", "a:1", "-f", "b:2"},
      {"--poll-interval", "1", "-p", "2"},
      {"--poll-interval", "-1"},
      {"--poll-interval", "0x10"},
      {"--poll-interval", "18446744073709551616"},
      {"--poll-interval", "1.5"},
      {"--poll-interval", ""},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += "[" + a + "]";
    auto r = daemon(args);
    EXPECT_EQ(r.status.display(), "exit 2") << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err, "") << what << ": no usage message";
    expect_no_fork(what);
  }
}

TEST_F(DaemonStart, WithNoJournalEveryInvocationFailsOnTheTerminal) {
  sb::RunOptions no_journal;
  no_journal.journal = false;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--help"}, {"--version"}, {"--bogus"}, {"--poll-interval", "-1"}};
  for (const auto& args : cases) {
    std::string what = "no journal";
    for (const auto& a : args) what += " " + a;
    auto r = daemon(args, no_journal);
    EXPECT_EQ(r.status.display(), "exit 1") << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err,
              "Error: IoError(Os { code: 2, kind: NotFound, message: \"No such file or "
              "directory\" })\n")
        << what;
    expect_no_fork(what);
  }
}

TEST_F(DaemonStart, TheLauncherExitsZeroOnceDetachedAndThePidFileNamesTheDaemon) {
  auto r = daemon({"--poll-interval", "+18446744073709551615", "--topics", "a", "--topics", "b"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.display(), "exit 0");
  // The daemon's standard streams went to /dev/null: nothing reached ours.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  auto pid = sb::wait_for_pid_file(kPidFile);
  if (!pid) {
    std::ifstream file(kPidFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    FAIL() << "pid file holds \"" << text << "\"";
  }
  EXPECT_NE(*pid, r.pid) << "the launcher itself is not the daemon";
  struct stat st {};
  ASSERT_EQ(::lstat(kPidFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "mode 666 under the daemon's umask 027";

  // The daemon is PID 1's orphan: still running detached, or reaped by it.
  auto orphans = sb::live_orphans();
  if (std::find(orphans.begin(), orphans.end(), *pid) == orphans.end()) {
    EXPECT_TRUE(sb::wait_for_exit(*pid)) << "pid " << *pid << " is not PID 1's orphan";
  }
}

TEST_F(DaemonStart, DetachesWithClosedStandardStreamsOrAnIgnoredChildSignal) {
  const std::string daemon = e2e::daemon_path();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"stdin closed", {"sh", "-c", "exec \"$0\" <&-", daemon}},
      {"stdout and stderr closed", {"sh", "-c", "exec \"$0\" >&- 2>&-", daemon}},
      {"all three closed", {"sh", "-c", "exec \"$0\" <&- >&- 2>&-", daemon}},
      {"SIGCHLD ignored",
       {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die \"exec: $!\"", daemon}},
  };
  for (const auto& [name, argv] : cases) {
    SCOPED_TRACE(name);
    ::unlink(kPidFile);
    sb::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    // A launcher that came back from daemonizing would go on in the
    // foreground, so the run would not end.
    auto r = sb::run(argv, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.display(), "exit 0") << r.err;
    auto pid = sb::wait_for_pid_file(kPidFile);
    ASSERT_TRUE(pid) << "no process id in the pid file";
    EXPECT_NE(*pid, r.pid);
    // Detached: still running as PID 1's orphan, or reaped by it. A daemon
    // still running holds the pid file's lock and goes before the next case.
    auto orphans = sb::live_orphans();
    if (std::find(orphans.begin(), orphans.end(), *pid) != orphans.end()) {
      ::kill(*pid, SIGKILL);
    }
    EXPECT_TRUE(sb::wait_for_exit(*pid)) << "pid " << *pid << " is not PID 1's orphan";
  }
}

}  // namespace
