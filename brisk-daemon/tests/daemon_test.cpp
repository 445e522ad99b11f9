// The daemonizing step, run for real in a forked child: the child becomes the
// launcher, its grandchild the daemon. This test process is a subreaper, so
// the daemon is reparented to it and can be reaped here.
#include "brisk_daemon/daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "brisk_daemon/daemon_error.hpp"

namespace brisk_daemon {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, so a missing pid file shows up as a failed
// comparison in the test and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next line runs. Existing content is replaced.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What the process that returned from daemonize() saw of itself.
struct Report {
  std::string result;  // "ok" or the error text
  // 0 means no report arrived; release() then has nothing to reap.
  pid_t pid = 0;
  std::string cwd;
  std::string umask;
  bool streams_on_null = false;
  bool probe_is_socket = false;
};

// A socket opened before daemonizing, as the journal sink's is: it must
// survive the redirection of the standard streams.
int g_probe_socket = -1;

// Having the number open is not enough: if /dev/null had been put over the socket's descriptor,
// fstat() would still succeed and only the type check would tell.
bool is_socket(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Read from /proc because umask() can't tell the mask without also setting it.
std::string own_umask() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // For "Umask:\t0027" the search starts at index 6, skips the tab and returns "0027".
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

bool streams_on_dev_null() {
  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return false;
  for (int fd : {0, 1, 2}) {
    struct stat st {};
    // Comparing device numbers recognises the null device whatever path it was opened by. A closed
    // descriptor fails fstat() and counts as not redirected.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) {
      return false;
    }
  }
  return true;
}

class DaemonizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // mkdtemp() writes the final name over the X's, so it needs a modifiable buffer.
    std::string tmpl = (fs::temp_directory_path() / "brisk-daemonize-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    pid_path_ = (dir_ / "briskd.pid").string();
  }
  void TearDown() override {
    // The reporting process must end before its directory is removed.
    release();
    fs::remove_all(dir_);
  }

  // Forks the launcher, which runs daemonize(); returns what the process that
  // came back from it reported. That process then waits until release().
  Report start(const std::function<void()>& before = {}) {
    // report carries one line from child to test. No byte is ever sent through go: closing its
    // write end is the signal.
    int report[2], go[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(go), 0);
    launcher_ = ::fork();
    if (launcher_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      // Runs after the pipes exist, so a hook that closes descriptors 0 to 2 can't make a pipe end
      // land on one of those numbers.
      if (before) before();
      DaemonizeSettings settings;
      settings.pid_file = pid_path_;
      // Whichever process comes back runs the rest of this block, and the pid it writes tells the
      // test whether that was the launcher or the daemon.
      auto r = daemonize(settings);
      char cwd[4096] = "?";
      if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '?';
      std::ostringstream line;
      // One line with '|' between the fields, such as "ok|4321|/|0027|1|0"; the last two are the
      // stream and socket checks. A '|' inside the error text or the directory would shift the
      // fields after it.
      line << (r ? std::string("ok") : r.error().text()) << '|' << ::getpid() << '|' << cwd << '|'
           << own_umask() << '|' << streams_on_dev_null() << '|' << is_socket(g_probe_socket)
           << '\n';
      const std::string text = line.str();
      // _exit() keeps the forked copy from running the test program's exit handlers or flushing
      // output buffers it inherited.
      if (::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
      char b;
      // Blocks until the test closes go, when read() returns 0. Until then the process stays
      // alive, so its pid and any lock it holds can be examined.
      while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    go_ = go[1];
    std::string line;
    pollfd p{report[0], POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
      // Each wait is limited to 30 seconds, so a silent child fails the test and doesn't hang it.
      if (::poll(&p, 1, 30000) != 1) break;
      char buf[256];
      const ssize_t n = ::read(report[0], buf, sizeof buf);
      // End of file means the child ended without a full line. The result then stays empty or
      // partial, which the callers' comparisons catch.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(report[0]);
    Report r;
    std::istringstream in(line);
    std::string pid, null, probe;
    std::getline(in, r.result, '|');
    std::getline(in, pid, '|');
    std::getline(in, r.cwd, '|');
    std::getline(in, r.umask, '|');
    std::getline(in, null, '|');
    std::getline(in, probe);
    // std::stoi() throws on an empty string, hence the check for a missing report.
    r.pid = pid.empty() ? 0 : std::stoi(pid);
    r.streams_on_null = null == "1";
    r.probe_is_socket = probe == "1";
    reported_ = r.pid;
    return r;
  }

  int launcher_status() {
    int status = -1;
    EXPECT_EQ(::waitpid(launcher_, &status, 0), launcher_);
    // Marks the launcher as reaped so that release() doesn't wait for it again. Comparisons with
    // launcher_ must therefore come before this call.
    launcher_ = -1;
    return status;
  }

  // Lets the reporting process end and reaps it.
  void release() {
    // Closing comes before the waits: a process still blocked on go would otherwise never end, and
    // waitpid() would block with it.
    if (go_ >= 0) ::close(go_), go_ = -1;
    if (launcher_ > 0) launcher_status();
    if (reported_ > 0 && reported_ != launcher_) {
      int status;
      ::waitpid(reported_, &status, 0);
    }
    reported_ = 0;
  }

  fs::path dir_;
  std::string pid_path_;
  pid_t launcher_ = -1;
  pid_t reported_ = 0;
  int go_ = -1;
};

TEST_F(DaemonizeTest, DetachesAndHoldsThePidFile) {
  // Longer than any pid line, so a file overwritten without truncation would keep a tail and fail
  // the content check below.
  write_file(pid_path_, "123456789012\n");  // stale content of an earlier run
  const Report r = start();
  ASSERT_EQ(r.result, "ok");
  EXPECT_NE(r.pid, launcher_);
  EXPECT_EQ(r.cwd, "/");
  EXPECT_EQ(r.umask, "0027");
  EXPECT_TRUE(r.streams_on_null);
  const int status = launcher_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_file(pid_path_), std::to_string(r.pid) + "\n");
  const int fd = ::open(pid_path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // This open() has its own file description, so its lock conflicts with the daemon's. LOCK_NB
  // turns the wait into an immediate error. The launcher is already reaped, so the lock has
  // outlived it.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

// Started with standard descriptors closed or SIGCHLD ignored, as a careless
// launcher may leave them.
TEST_F(DaemonizeTest, ClosedStandardDescriptorsAndIgnoredChildSignalAreHarmless) {
  // Each action runs in the forked child only. An ignored SIGCHLD is inherited across fork() and
  // makes the kernel discard ended children, so waitpid() finds no status to collect.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"stdin closed", [] { ::close(0); }},
      {"stdout and stderr closed", [] { ::close(1), ::close(2); }},
      {"all three closed", [] { ::close(0), ::close(1), ::close(2); }},
      {"SIGCHLD ignored", [] { ::signal(SIGCHLD, SIG_IGN); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto& launch_state = c.second;
    ::unlink(pid_path_.c_str());
    const Report r = start([&launch_state] {
      launch_state();
      // Must precede socket(), which takes the lowest free number: with stdin closed the probe
      // would become descriptor 0 and be lost when the streams are redirected. Exit code 4 leaves
      // the report empty, failing the "ok" check.
      if (!ensure_standard_descriptors()) ::_exit(4);
      g_probe_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    EXPECT_EQ(r.result, "ok");
    // A launcher that came back is itself waiting on go, so launcher_status() would block here;
    // release() closes go first.
    if (r.pid == launcher_) {
      ADD_FAILURE() << "the launcher came back from daemonize()";
      release();
      continue;
    }
    EXPECT_TRUE(r.streams_on_null);
    EXPECT_TRUE(r.probe_is_socket) << "the socket was replaced by /dev/null";
    EXPECT_EQ(read_file(pid_path_), std::to_string(r.pid) + "\n");
    const int status = launcher_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Frees the pipe end and both pids for the next round's start().
    release();
  }
}

TEST_F(DaemonizeTest, NewPidFileHasMode640) {
  const Report r = start();
  ASSERT_EQ(r.result, "ok");
  struct stat st {};
  ASSERT_EQ(::stat(pid_path_.c_str(), &st), 0);
  // The mask drops the file type bits but keeps the set-id and sticky bits, so those would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DaemonizeTest, LockHeldElsewhereIsKeptAndExecutionGoesOn) {
  write_file(pid_path_, "4242\n");
  const int holder = ::open(pid_path_.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // The forked child inherits this descriptor, but daemonize() opens the path afresh and so meets
  // the lock as a stranger would.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const Report r = start();
  // 11 is EAGAIN, which on Linux equals EWOULDBLOCK.
  EXPECT_EQ(r.result, "unable to lock pid file, errno 11");
  EXPECT_EQ(r.cwd, "/");  // the earlier steps did happen
  EXPECT_FALSE(r.streams_on_null);
  EXPECT_EQ(read_file(pid_path_), "4242\n");  // not truncated without the lock
  const int status = launcher_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(holder);
}

struct Planted {
  const char* name;
  std::function<void(const std::string& pid_path, const fs::path& dir)> plant;
  // Appears as a number in the expected text: ELOOP gives "errno 40" on common Linux platforms.
  int expected_errno;
};

TEST_F(DaemonizeTest, RefusesAnythingButOwnPlainFile) {
  // open() reports ELOOP for a final symlink under O_NOFOLLOW, and ENXIO for a fifo opened
  // write-only without blocking while nobody reads it.
  std::vector<Planted> cases = {
      {"symlink",
       [](const std::string& p, const fs::path& d) {
         write_file((d / "precious").string(), "precious\n");
         fs::create_symlink(d / "precious", p);
       },
       ELOOP},
      {"dangling symlink",
       [](const std::string& p, const fs::path& d) { fs::create_symlink(d / "created", p); },
       ELOOP},
      {"directory", [](const std::string& p, const fs::path&) { fs::create_directory(p); }, EISDIR},
      {"fifo", [](const std::string& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }, ENXIO},
      {"hard link",
       [](const std::string& p, const fs::path& d) {
         write_file((d / "precious").string(), "precious\n");
         fs::create_hard_link(d / "precious", p);
       },
       EMLINK},
  };
  // Giving a file away takes privilege, so this case is added only for root.
  if (::geteuid() == 0) {
    cases.push_back({"other owner",
                     [](const std::string& p, const fs::path&) {
                       write_file(p, "precious\n");
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     EPERM});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory each round: a leftover link or fifo at the pid path would make the next
    // plant fail. The path is unchanged, so pid_path_ stays valid.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.plant(pid_path_, dir_);

    const Report r = start();
    EXPECT_EQ(r.result, "unable to open pid file, errno " + std::to_string(c.expected_errno));
    EXPECT_FALSE(r.streams_on_null);
    // Ending the process first means the checks below see everything it could have done to the
    // files.
    release();

    // Nothing was followed, created, truncated or written.
    EXPECT_FALSE(fs::exists(dir_ / "created"));
    if (fs::exists(dir_ / "precious")) {
      EXPECT_EQ(read_file((dir_ / "precious").string()), "precious\n");
    }
    // symlink_status() doesn't follow links, so only the hard link and other-owner cases are read
    // here. Reading the fifo would block for want of a writer.
    if (fs::is_regular_file(fs::symlink_status(pid_path_))) {
      EXPECT_EQ(read_file(pid_path_), "precious\n");
    }
  }
}

TEST(DaemonizeError, Texts) {
  EXPECT_EQ((DaemonizeError{DaemonizeStep::Fork, 11}).text(), "unable to fork, errno 11");
  EXPECT_EQ((DaemonizeError{DaemonizeStep::GetPidFileFlags, 9}).text(),
            "unable get pid file flags, errno 9");
  EXPECT_EQ((DaemonizeError{DaemonizeStep::RedirectStreams, 9}).text(),
            "unable to redirect standard streams to /dev/null, errno 9");
  // A short write sets no errno, so the text gives a phrase in place of the number.
  EXPECT_EQ((DaemonizeError{DaemonizeStep::ShortWrite, 0}).text(),
            "unable to write self pid to pid file due to unknown reason");
}

TEST(DaemonError, Forms) {
  const auto io = DaemonError::io_error(platform::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(),
            R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
  const auto failed = DaemonError::daemon_initialization_failed();
  EXPECT_EQ(failed.display(), "Initialization failed for briskd");
  EXPECT_EQ(failed.debug(), "DaemonInitializationFailed");
  // A local type with just display() and debug() is enough for init_error(); each of the two texts
  // is wrapped in its own form.
  struct Cause {
    std::string display() const { return "Failed to load configuration: x"; }
    std::string debug() const { return "Configuration(ConfigBuilder(x))"; }
  };
  const auto init = DaemonError::init_error(Cause{});
  EXPECT_EQ(init.display(), "Failed to init briskd: Failed to load configuration: x");
  EXPECT_EQ(init.debug(), "InitError(Configuration(ConfigBuilder(x)))");
}

}  // namespace
}  // namespace brisk_daemon
