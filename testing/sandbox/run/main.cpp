// sandbox-run: runs a command as root in fresh mount, PID and network
// namespaces, with a private /run, /tmp and /data, loopback up, the local
// datagram queue length of a booted system and a real systemd-journald, so
// that whole-daemon tests own the daemon's fixed paths.
//
//   sandbox-run [--no-journal] [--bind PATH]... [--or-skip] [--] command [args...]
//
//   --no-journal  start no journald (no socket at /run/systemd/journal/socket)
//   --bind PATH   keep the host's PATH visible at the same place (for build
//                 outputs under /tmp, which the sandbox otherwise covers)
//   --or-skip     when the namespaces cannot be made (not root, refused by
//                 the kernel), run the command outside with
//                 BRISK_SANDBOX_UNAVAILABLE=<reason>, so tests can skip
//
// With BRISK_SANITIZER_LOG_DIR set, sanitizer reports of the programs inside
// go to files of that directory (see log_sanitizer_reports()).
//
// The exit status is the command's (128 + signal when it was killed), or 125
// when the sandbox itself could not be set up.
//
// The root is a tmpfs holding recursive bind mounts of the host's top-level
// entries (so nothing has to be created on the host, not even /data), plus
// fresh /proc, /run, /tmp and /data. PID 1 stays our own process: it reaps
// every orphan and appends "<pid> exit <code>" or "<pid> signal <number>" to
// /run/sandbox/exits, which the client library reads.
//
// Its services (journald, a system-bus dbus-daemon) start in
// start_services(), before the command.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace sb = testbed::sandbox;

// In sanitizer builds: LeakSanitizer cannot stop the world from PID 1 of a
// PID namespace and fails the whole run at exit; this tool leaks nothing
// worth the check.
// The sanitizer runtime looks the function up by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Options {
  bool journal = true;
  bool or_skip = false;
  std::vector<std::string> binds;
  std::vector<std::string> command;
};

// Files of the source tree that the sandbox's services read, taken in before
// the sandbox's root hides the tree (a checkout under /tmp, say) and written
// into its private state directory.
struct SourceFile {
  const char* relative;  // below the source tree
  const char* name;      // in /run/sandbox
  std::string content;
};
std::vector<SourceFile> g_source_files = {
    {"testing/sandbox/system-bus-policy.conf", "system-bus-policy.conf", {}},
    {"data/org.veridane.Claiming.conf", "org.veridane.Claiming.conf", {}},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox-run: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "sandbox-run: %s\nusage: sandbox-run [--no-journal] [--bind PATH]... [--or-skip] "
               "[--] command [args...]\n",
               why);
  std::exit(125);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--no-journal") {
      o.journal = false;
    } else if (a == "--or-skip") {
      o.or_skip = true;
    } else if (a == "--bind") {
      if (++i == argc || argv[i][0] != '/') usage("--bind needs an absolute path");
      o.binds.emplace_back(argv[i]);
    } else if (a.rfind("--", 0) == 0) {
      usage(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) usage("no command given");
  return o;
}

[[noreturn]] void exec(const std::vector<std::string>& command) {
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  die("cannot run " + command[0]);
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("cannot write " + path);
  }
  ::close(fd);
}

std::string read_whole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void read_source_files() {
  for (auto& f : g_source_files) {
    const std::string path = std::string(BRISK_SOURCE_DIR) + "/" + f.relative;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot read " + path);
    ::close(fd);
    f.content = read_whole(path);
  }
}

std::string source_copy(const char* name) { return std::string(sb::kStateDir) + "/" + name; }

void mkdirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + part);
  }
}

void mount_or_die(const char* source, const std::string& target, const char* type,
                  unsigned long flags, const char* data) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) die("mount " + target);
}

// Builds the sandbox's root in `root` (a fresh tmpfs) and pivots into it.
void make_root(const Options& o) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
  mount_or_die(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // The host's /run serves as the mount point of the new root: the sandbox
  // gets a /run of its own anyway, so nothing of the host's is lost.
  const std::string root = "/run";
  mount_or_die("tmpfs", root, "tmpfs", 0, "mode=0755");

  DIR* dir = ::opendir("/");
  if (!dir) die("opendir /");
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "proc" || name == "run" || name == "tmp" ||
        name == "data") {
      continue;
    }
    const std::string host = "/" + name, inside = root + host;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) die("readlink " + host);
      target[n] = '\0';
      if (::symlink(target, inside.c_str()) != 0) die("symlink " + inside);
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        if (::mkdir(inside.c_str(), 0755) != 0) die("mkdir " + inside);
      } else {
        int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) die("create " + inside);
        ::close(fd);
      }
      mount_or_die(host.c_str(), inside, nullptr, MS_BIND | MS_REC, nullptr);
    }
  }
  ::closedir(dir);

  for (const char* d : {"proc", "run", "tmp", "data"}) {
    if (::mkdir((root + "/" + d).c_str(), 0755) != 0) die(std::string("mkdir ") + d);
  }
  mount_or_die("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mount_or_die("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  mount_or_die("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  mount_or_die("tmpfs", root + "/data", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  // journald would write a persistent journal into the host's /var/log/journal.
  struct stat st {};
  if (::stat((root + "/var/log/journal").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    mount_or_die("tmpfs", root + "/var/log/journal", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  }
  for (const auto& path : o.binds) {
    mkdirs(root + path);
    mount_or_die(path.c_str(), root + path, nullptr, MS_BIND | MS_REC, nullptr);
  }

  if (::chdir(root.c_str()) != 0) die("chdir " + root);
  if (::syscall(SYS_pivot_root, ".", ".") == 0) {
    if (::umount2(".", MNT_DETACH) != 0) die("detach the old root");
  } else if (::chroot(".") != 0) {  // a root that cannot be pivoted (initramfs)
    die("chroot");
  }
  // Relative command paths keep working where the directory is still there.
  if (::chdir(cwd) != 0 && ::chdir("/") != 0) die("chdir /");
}

void loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("get flags of lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("bring lo up");
  ::close(s);
}

pid_t spawn(const std::vector<std::string>& command, const std::string& log) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    exec(command);
  }
  return pid;
}

int g_exits_fd = -1;

void record_exit(pid_t pid, int status) {
  char line[64];
  int n = WIFEXITED(status)
              ? std::snprintf(line, sizeof line, "%d exit %d\n", pid, WEXITSTATUS(status))
              : std::snprintf(line, sizeof line, "%d signal %d\n", pid, WTERMSIG(status));
  // One write per line on an O_APPEND file: readers never see half a line.
  (void)!::write(g_exits_fd, line, static_cast<size_t>(n));
}

// Waits until a service just started listens on `socket`. Its log lives in
// the sandbox's private /run and goes with it, so when the service ends
// before it listens, or does not listen in time, the log is shown here.
void wait_for_service(const std::string& name, pid_t pid, const char* socket,
                      const std::string& log) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string why;
  for (;;) {
    if (sb::wait_for_path(socket, std::chrono::milliseconds(100))) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      record_exit(pid, status);
      why = name + " ended (" + sb::ExitStatus::from_wait_status(status).display() +
            ") before it listened on " + socket;
      break;
    }
    if (Clock::now() >= deadline) {
      why = name + " did not listen on " + std::string(socket) + " within 60 s";
      break;
    }
  }
  std::string text = read_whole(log);
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::fprintf(stderr, "sandbox-run: %s; its log:\n%s", why.c_str(),
               text.empty() ? "(empty)\n" : text.c_str());
  std::exit(125);
}

// journald as a plain program: no systemd around it, a volatile journal in
// /run/log/journal, no kernel log, no forwarding and no rate limit (tests
// log bursts and must see every record).
void start_journald() {
  mkdirs("/run/systemd/journald.conf.d");
  mkdirs("/run/systemd/journal");
  write_file("/run/systemd/journald.conf.d/sandbox.conf",
             "[Journal]\nStorage=volatile\nReadKMsg=no\nRateLimitIntervalSec=0\n"
             "ForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\n");
  const std::string log = std::string(sb::kStateDir) + "/journald.log";
  pid_t pid = spawn({"/lib/systemd/systemd-journald"}, log);
  write_file(sb::kJournaldPidFile, std::to_string(pid) + "\n");
  wait_for_service("systemd-journald", pid, sb::kJournalSocket, log);
}

// The system bus on its standard socket, with the system bus's default
// policy and the claiming service's shipped one (copies of the source
// tree's files).
void start_system_bus() {
  mkdirs("/run/dbus");
  const std::string config = std::string(sb::kStateDir) + "/system-bus.conf";
  std::string text = std::string("<busconfig>\n  <type>system</type>\n") +
                     "  <listen>unix:path=" + sb::kSystemBusSocket + "</listen>\n" +
                     "  <auth>EXTERNAL</auth>\n";
  for (const auto& f : g_source_files) {
    write_file(source_copy(f.name), f.content);
    text += "  <include>" + source_copy(f.name) + "</include>\n";
  }
  text += "</busconfig>\n";
  write_file(config, text);
  const std::string log = std::string(sb::kStateDir) + "/system-bus.log";
  pid_t pid = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, log);
  write_file(sb::kSystemBusPidFile, std::to_string(pid) + "\n");
  wait_for_service("dbus-daemon", pid, sb::kSystemBusSocket, log);
}

// A fresh network namespace starts with the kernel's queue length of 10
// datagrams per local socket; systemd raises it to 512 at boot, before
// journald binds its sockets, and a socket keeps the length it had when it
// was made. The sandbox does the same, so that its journald queues records
// the way the device's does.
void raise_datagram_queue_length() {
  write_file("/proc/sys/net/unix/max_dgram_qlen", std::to_string(sb::kDatagramQueueLength) + "\n");
}

void start_services(const Options& o) {
  if (o.journal) start_journald();
  start_system_bus();
}

volatile pid_t g_forward_to = 0;

extern "C" void forward_signal(int sig) {
  if (g_forward_to > 0) ::kill(g_forward_to, sig);
}

void forward_signals() {
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void pid1(const Options& o) {
  // The whole sandbox goes when sandbox-run goes (a killed test run).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  read_source_files();
  make_root(o);
  loopback_up();
  raise_datagram_queue_length();
  mkdirs(sb::kStateDir);
  g_exits_fd = ::open(sb::kExitsFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_exits_fd < 0) die("create exits file");
  start_services(o);

  ::setenv("BRISK_SANDBOX", "1", 1);
  ::unsetenv("BRISK_SANDBOX_UNAVAILABLE");
  pid_t command = spawn(o.command, "");
  g_forward_to = command;
  forward_signals();
  for (;;) {
    int status = 0;
    pid_t pid = ::wait(&status);
    if (pid < 0) {
      if (errno == EINTR) continue;
      die("wait");
    }
    record_exit(pid, status);
    if (pid == command) std::exit(exit_code(status));
  }
}

// With BRISK_SANITIZER_LOG_DIR set (by the sanitizer stages of the test
// script), every sanitized program in the sandbox writes its reports to a
// file of that directory rather than to its standard error, which a daemon
// has pointed at /dev/null. The names carry this process's id, since pids
// inside the sandbox repeat from one sandbox to the next.
void log_sanitizer_reports() {
  const char* dir = std::getenv("BRISK_SANITIZER_LOG_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = std::getenv(name);
    std::string value = old != nullptr && *old != '\0' ? std::string(old) + ":" : std::string();
    value += "log_path=" + path;
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  log_sanitizer_reports();
  std::string why;
  if (::geteuid() != 0) {
    why = "sandbox needs root";
  } else if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) != 0) {
    why = std::string("cannot create namespaces: ") + std::strerror(errno);
  }
  if (!why.empty()) {
    if (!o.or_skip) {
      std::fprintf(stderr, "sandbox-run: %s\n", why.c_str());
      return 125;
    }
    ::setenv("BRISK_SANDBOX_UNAVAILABLE", why.c_str(), 1);
    exec(o.command);
  }
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) pid1(o);
  g_forward_to = child;
  forward_signals();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) die("wait");
  }
  return exit_code(status);
}
