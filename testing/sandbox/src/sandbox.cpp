/*
 * Lets a test inside the sandbox run commands and watch what the sandbox's PID 1 and journald
 * leave behind. The waiting functions share one pattern: wait_in_dir() watches a directory with
 * inotify and calls a predicate that looks at the real state again, so events serve only as
 * wake-ups. Exits come from the file PID 1 appends to, service pids from pid files, and log
 * records from journalctl started through run(). Journal waits first go through sync_journal(), so
 * that records already queued are readable before the look. The functions keep no handles between
 * calls; what they share lives in files under /run.
 */
#include "sandbox/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace testbed::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  // The cast truncates, so less than 1 ms left counts as 0, which callers take as the deadline
  // having passed.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A file that is missing or unreadable gives an empty string, the same as an empty file; callers
// here treat both as "nothing yet".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls `ready` whenever something in `dir` changes, until it returns true
// or the deadline passes. `ready` is also tried once before the first wait,
// after the watch is in place, so no change can slip between the two.
bool wait_in_dir(const std::string& dir, uint32_t mask, Clock::time_point deadline,
                 const std::function<bool()>& ready) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ready();
  // The watch fails when `dir` does not exist. `ready` is then tried once and the result returned
  // without waiting, so the directory must be there before the call.
  bool watching = ::inotify_add_watch(fd, dir.c_str(), mask) >= 0;
  bool ok = ready();
  while (!ok && watching) {
    pollfd p{fd, POLLIN, 0};
    int left = remaining_ms(deadline);
    if (left == 0) break;
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno != EINTR) break;
    char buf[4096];
    // Drains the queued events, whose content does not matter; otherwise poll would return at once
    // for old ones. The descriptor is non-blocking, so the loop ends when the queue is empty.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    // Also reached when poll times out, so a change right at the deadline still gets a last look.
    ok = ready();
  }
  ::close(fd);
  return ok;
}

// "/run/x" gives "/run", "/x" gives "/", and "x" gives ".", so the result can always be passed to
// a directory watch.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// An empty result means the sandbox is there. Its marker is checked first and wins over a reason
// inherited from the environment.
std::string unavailable_reason() {
  const char* inside = std::getenv("BRISK_SANDBOX");
  if (inside && std::string(inside) == "1") return {};
  if (const char* why = std::getenv("BRISK_SANDBOX_UNAVAILABLE")) return why;
  return "not running inside sandbox-run";
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

std::string ExitStatus::display() const {
  return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

// Forks the command with three pipes, then serves stdin, stdout, stderr and the child's exit from
// a single poll loop, so that neither side can block on a full pipe while the other waits.
// Failures to start are reported as exit 127 with a message in `err`.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed (the test may have threads).
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : options.env) env_text.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // Without a journal in the sandbox at all there is nothing to hide.
  const bool hide_journal = !options.journal && ::access("/run/systemd/journal", F_OK) == 0;
  int in[2], out[2], err[2];
  // Close-on-exec matters for more than tidiness: a command that inherited the write end of its
  // own stdin would never see end of file. The copies made by dup2 in the child do not carry the
  // flag and survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    result.status.exited = true;
    result.status.code = 127;
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (hide_journal) {
      // A mount namespace of its own in which the journal's directory is an
      // empty tmpfs: the command finds no socket, everything else is shared.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "mode=0755") != 0) {
        static const char msg[] = "sandbox: cannot hide the journal socket\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
      }
    }
    ::execvpe(args[0], args.data(), envp.data());
    // Goes to the stderr pipe, so the caller finds it in `err` next to exit code 127.
    static const char msg[] = "sandbox: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  result.pid = pid;
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.err = std::string("fork: ") + std::strerror(errno);
    result.status.exited = true;
    result.status.code = 127;
    return result;
  }

  // Feed stdin, then close it.
  const std::string& input = options.stdin_text;
  size_t fed = 0;
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // With nothing to feed, closing now gives the command end of file on its first read.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }

  auto deadline = Clock::now() + options.timeout;
  // A pidfd turns the child's exit into one more event to poll for.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool exited = false;
  int wait_status = 0;
  for (;;) {
    if (!exited && ::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
    // Exit alone is not enough: output may still sit in the pipes. A descendant that keeps stdout
    // or stderr open holds the loop until the deadline; the result is then marked timed out but
    // still carries the command's own exit status.
    if (exited && fds[0] < 0 && fds[1] < 0) break;
    int left = remaining_ms(deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    // The poll set is rebuilt each round from what is still open, so positions shift; source[j]
    // tells what p[j] stands for. Four slots cover the two outputs, stdin and the exit.
    enum Source { kOut, kErr, kIn, kExit };
    pollfd p[4];
    Source source[4];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        source[n] = i == 0 ? kOut : kErr;
        p[n++] = pollfd{fds[i], POLLIN, 0};
      }
    }
    if (in_fd >= 0) {
      source[n] = kIn;
      p[n++] = pollfd{in_fd, POLLOUT, 0};
    }
    if (!exited && pidfd >= 0) {
      source[n] = kExit;
      p[n++] = pollfd{pidfd, POLLIN, 0};
    }
    // Without a pidfd nothing wakes poll when the child exits, so it sleeps at most 10 ms before
    // waitpid is tried again.
    int wait = (!exited && pidfd < 0) ? std::min(left, 10) : left;
    if (::poll(p, static_cast<nfds_t>(n), wait) < 0 && errno != EINTR) break;
    for (int j = 0; j < n; ++j) {
      // Any event counts, including hang-up and error, since the read or write below then finds
      // out the end or the failure. An exit needs no handling here; waitpid at the top of the loop
      // collects it.
      if (!p[j].revents || source[j] == kExit) continue;
      if (source[j] == kIn) {
        ssize_t w = ::write(in_fd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // The command may close its stdin early. Counting the input as fully fed drops the rest
        // and closes the pipe.
        if (w < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
        if (fed == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      int i = source[j] == kOut ? 0 : 1;
      char buf[65536];
      // The output pipes are blocking, so there is just one read for each ready report; a second
      // could hang.
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (in_fd >= 0) ::close(in_fd);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // Reached on a timeout or a poll failure. The blocking wait leaves no zombie and fills in the
  // status, normally signal 9. Only the command itself is killed, not processes it started.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  }
  result.status = ExitStatus::from_wait_status(wait_status);
  return result;
}

std::vector<Reaped> reaped() {
  std::vector<Reaped> out;
  std::istringstream in(read_file(kExitsFile));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long pid = 0;
    std::string how;
    int value = 0;
    // Skips lines that do not hold all three fields, such as "42 exit 0" or "42 signal 9".
    if (!(fields >> pid >> how >> value)) continue;
    ExitStatus s;
    if (how == "exit") {
      s.exited = true;
      s.code = value;
    } else {
      s.signal = value;
    }
    out.push_back(Reaped{static_cast<pid_t>(pid), s});
  }
  return out;
}

// Lists processes whose parent is PID 1, leaving out the caller, the two services and zombies. The
// sandbox's command is a child of PID 1 too, so it is listed unless it is the caller.
std::vector<pid_t> live_orphans() {
  std::vector<pid_t> out;
  auto journald = read_pid_file(kJournaldPidFile);
  auto system_bus = read_pid_file(kSystemBusPidFile);
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 1 || *end != '\0' || pid == ::getpid() || (journald && pid == *journald) ||
        (system_bus && pid == *system_bus)) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold anything, so parse after
    // the last parenthesis.
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    // The process may have gone since readdir, which leaves `stat` empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == 1 && state != "Z") out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Sees only processes that PID 1 reaped, not children the caller waits for itself, such as those
// of run(). An exit recorded before the call counts.
std::optional<ExitStatus> wait_for_exit(pid_t pid, milliseconds timeout) {
  std::optional<ExitStatus> found;
  wait_in_dir(kStateDir, IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE, Clock::now() + timeout, [&] {
    for (const auto& r : reaped()) {
      // No break here: if a pid was reused, the latest record wins.
      if (r.pid == pid) found = r.status;
    }
    return found.has_value();
  });
  return found;
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  std::string text = read_file(path);
  // The newline marks a complete file: "12" read while "123\n" is being written must not pass for
  // pid 12.
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  text.pop_back();
  long pid = 0;
  for (char c : text) {
    // The bound is tested before each multiplication, so the largest possible result is 100000000
    // * 10 + 9 = 1000000009, which fits a 32-bit pid_t.
    if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // Zero must not get through: kill() would take it as the caller's whole process group.
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<pid_t> wait_for_pid_file(const std::string& path, milliseconds timeout) {
  std::optional<pid_t> pid;
  // IN_MOVED_TO covers a daemon that writes its file under another name and renames it into place.
  wait_in_dir(parent_of(path), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO,
              Clock::now() + timeout, [&] { return (pid = read_pid_file(path)).has_value(); });
  return pid;
}

bool wait_for_path(const std::string& path, milliseconds timeout) {
  return wait_in_dir(parent_of(path), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE,
                     Clock::now() + timeout, [&] { return ::access(path.c_str(), F_OK) == 0; });
}

bool sync_journal(milliseconds timeout) {
  // journald handles SIGRTMIN+1 after everything already queued on its
  // sockets, then touches this file: a simple, exact barrier.
  static const std::string synced = "/run/systemd/journal/synced";
  auto pid = read_pid_file(kJournaldPidFile);
  if (!pid) return false;
  ::unlink(synced.c_str());
  // The old file has to be gone before the signal is sent, or one left by an earlier sync would
  // end the wait at once.
  if (::kill(*pid, SIGRTMIN + 1) != 0) return false;
  return wait_for_path(synced, timeout);
}

std::vector<nlohmann::json> journal_records(std::string* cursor, int max_priority) {
  std::vector<std::string> command = {"journalctl", "-o", "json", "--all", "--no-pager"};
  // A null or empty cursor reads from the start of the journal; otherwise reading resumes after
  // the last record returned.
  if (cursor && !cursor->empty()) command.push_back("--after-cursor=" + *cursor);
  // Lower numbers are more severe: 3 keeps priorities 0 to 3. LOG_DEBUG is the highest, so no
  // filter is needed for it.
  if (max_priority < LOG_DEBUG) command.push_back("--priority=" + std::to_string(max_priority));
  auto r = run(command);
  std::vector<nlohmann::json> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a damaged line, say one cut off by a timeout, into a
    // discarded value that is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (cursor) *cursor = j.value("__CURSOR", *cursor);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> journal_records_where(const std::string& name,
                                                  const std::string& value) {
  std::vector<nlohmann::json> out;
  for (auto& r : journal_records()) {
    auto it = r.find(name);
    // journalctl writes binary or repeated fields as arrays; these never match.
    if (it != r.end() && it->is_string() && it->get<std::string>() == value) out.push_back(r);
  }
  return out;
}

std::optional<nlohmann::json> wait_for_journal_record(
    const std::function<bool(const nlohmann::json&)>& match, milliseconds timeout,
    int max_priority) {
  // journald announces new entries the way journalctl --follow notices them:
  // a change of the journal file, seen in its machine's directory.
  std::string machine = read_file("/etc/machine-id");
  while (!machine.empty() && machine.back() == '\n') machine.pop_back();
  const std::string dir = "/run/log/journal/" + machine;
  std::optional<nlohmann::json> found;
  // Each look reads only the entries after those already looked at: a
  // journal of large records (hundreds of megabytes of debug lines) would
  // otherwise be read whole at every change, for as long as the wait lasts.
  std::string cursor;
  // Syncing first brings records already queued at journald within reach of this look. The first
  // look starts at the beginning of the journal, so a record older than the call can match.
  auto look = [&] {
    sync_journal();
    for (auto& r : journal_records(&cursor, max_priority)) {
      if (match(r)) {
        found = std::move(r);
        return true;
      }
    }
    return false;
  };
  auto deadline = Clock::now() + timeout;
  // Each wait is bounded too, in case a change comes through unannounced.
  while (!found && Clock::now() < deadline) {
    // With a timeout of 2500 ms the slices end after about 1000, 2000 and 2500 ms, each beginning
    // with a look of its own. A timeout of zero takes no look at all.
    auto slice = std::min(deadline, Clock::now() + milliseconds{1000});
    wait_in_dir(dir, IN_MODIFY | IN_CREATE | IN_MOVED_TO, slice, look);
  }
  return found;
}

}  // namespace testbed::sandbox
