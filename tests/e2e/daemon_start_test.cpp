// brisk-daemon's start-up as a whole program: journal probe, command line and
// detaching, with the sandbox's real journald (or none).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>

#include "harness.hpp"
#include "platform/sanitizers.hpp"

namespace sb = testbed::sandbox;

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

// A journal line as the tests compare it: level, target and text together.
struct Line {
  std::string priority;  // the level as the journal's PRIORITY: ERROR 3 ... TRACE 7
  std::string target;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "[" << l.priority << " " << l.target << "] " << l.message;
  }
};

// Everything process `pid` has logged, in order.
std::vector<Line> lines_of(pid_t pid) {
  EXPECT_TRUE(sb::sync_journal());
  std::vector<Line> out;
  for (const auto& j : sb::journal_records_where("_PID", std::to_string(pid))) {
    if (j.value("SYSLOG_IDENTIFIER", "") != "brisk-daemon") continue;
    out.push_back(Line{j.value("PRIORITY", ""), j.value("TARGET", ""), j.value("MESSAGE", "")});
  }
  return out;
}

const Line kNoSerial{"3", "brisk_core::configuration",
                     "Failed to read serial number: No such file or directory (os error 2)"};

Line create_failed(const std::string& builder_error) {
  return Line{"3", "brisk_daemon",
              "Failed to create daemon: Failed to init briskd: Failed to load configuration: "
              "Configuration builder error: " +
                  builder_error};
}

// Runs a launch of the daemon whose core initialisation fails at once,
// checks that the launcher leaves at once and the detached daemon alone logs
// and ends with status 1, and returns the daemon's lines.
std::vector<Line> detached_failure_lines(const std::vector<std::string>& argv) {
  ::unlink(kPidFile);
  sb::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  // A launcher that came back from daemonizing would go on in the
  // foreground, so the run would not end.
  auto r = sb::run(argv, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.display(), "exit 0") << r.err;
  auto pid = sb::wait_for_pid_file(kPidFile);
  EXPECT_TRUE(pid) << "no process id in the pid file";
  if (!pid) return {};
  EXPECT_NE(*pid, r.pid);
  auto status = sb::wait_for_exit(*pid);
  EXPECT_TRUE(status) << "pid " << *pid << " is not PID 1's orphan, or did not end";
  if (status) {
    EXPECT_EQ(status->display(), "exit 1");
  }
  EXPECT_EQ(lines_of(r.pid), std::vector<Line>{}) << "the launcher logged";
  return lines_of(*pid);
}

void expect_detached_failure(const std::vector<std::string>& argv,
                             const std::vector<Line>& expected) {
  EXPECT_EQ(detached_failure_lines(argv), expected);
}

TEST_F(DaemonStart, DetachesWithClosedStandardStreamsOrAnIgnoredChildSignal) {
  const std::string daemon = e2e::daemon_path();
  // A configuration that fails at once: its line shows the journal was kept.
  const std::vector<std::string> args = {daemon, "--talvik", "localhost:1"};
  const std::vector<Line> expected = {
      kNoSerial, create_failed("invalid socket address syntax for key `TALVIK_ADDR`")};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"stdin closed", {"sh", "-c", "exec \"$0\" \"$@\" <&-"}},
      {"stdout and stderr closed", {"sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-"}},
      {"all three closed", {"sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"}},
      {"SIGCHLD ignored", {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die \"exec: $!\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::string> argv = c.second;
    argv.insert(argv.end(), args.begin(), args.end());
    expect_detached_failure(argv, expected);
  }
}

TEST_F(DaemonStart, AConfigurationFileThatIsNoSaneTomlFailsWithItsLine) {
  ASSERT_EQ(::mkfifo("/tmp/fifo.toml", 0600), 0);
  {
    std::ofstream deep("/tmp/deep.toml");
    deep << "[";
    for (int i = 0; i < 100000; ++i) deep << "a.";
    deep << "a]\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"/tmp/fifo.toml", "/tmp/fifo.toml: not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {"/tmp/deep.toml",
       "TOML parse error in /tmp/deep.toml: tables and arrays nested deeper than 127 levels"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    expect_detached_failure({e2e::daemon_path(), "-c", path}, {kNoSerial, create_failed(error)});
  }
}

// Too few descriptors for the runtime's reactor: the runtime cannot be built,
// and start-up ends there with its error, never later in a task (with one
// more descriptor the runtime is built and the energy-server connection
// fails instead). The shell closes what the harness left open below the
// limit, so the daemon starts with 0-2 only.
TEST_F(DaemonStart, ARuntimeThatCannotBeBuiltFailsStartUp) {
  // The undefined-behaviour sanitizer that comes with the address sanitizer
  // checks a virtual call by writing the object's memory into a pipe, which
  // a process out of descriptors cannot open: it then reports every such
  // call as made on an invalid object.
  if (platform::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  auto lines = detached_failure_lines(
      {"sh", "-c", "exec 3>&- 4>&- 5>&-; exec prlimit --nofile=6 -- \"$0\" \"$@\"",
       e2e::daemon_path(), "--serial", "SN1"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Line{"3", "brisk_daemon",
                                "Failed to create daemon: Failed to init briskd: Failed to create "
                                "the asynchronous runtime: Too many open files (os error 24)"}));
}

}  // namespace
