// Client side of the whole-daemon sandbox, for tests running inside it.
//
// `sandbox-run [options] -- command...` runs the command as root in fresh
// mount, PID and network namespaces: a root assembled from the host's
// top-level directories with fresh tmpfs on /run, /tmp and /data, loopback
// up, local datagram queues of 512 as on a booted system, a real
// systemd-journald listening on /run/systemd/journal/socket and a
// system-bus dbus-daemon on /run/dbus/system_bus_socket.
// Its PID 1 reaps every orphan (the double-forked daemon included) and logs
// each reaped process's exit status to /run/sandbox/exits. The fixed paths of
// the daemon (journal socket, pid file, serial-number file) are thus the
// sandbox's own, and everything vanishes when the command ends.
//
// Inside, a test drives programs with run(), waits for orphans with
// wait_for_exit() and reads the journal back with journal_records().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testbed::sandbox {

using std::chrono::milliseconds;

// Where sandbox-run keeps its own state inside the sandbox.
inline constexpr const char* kStateDir = "/run/sandbox";
inline constexpr const char* kExitsFile = "/run/sandbox/exits";
inline constexpr const char* kJournaldPidFile = "/run/sandbox/journald.pid";
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
// The system bus's socket (the default address of the claiming service).
inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr const char* kSystemBusPidFile = "/run/sandbox/system-bus.pid";
// net.unix.max_dgram_qlen of the sandbox's network namespace, set before
// journald starts: the length of a booted system.
inline constexpr int kDatagramQueueLength = 512;

// Empty when the caller runs inside a sandbox; otherwise why it does not
// (not root, namespaces refused, not started through sandbox-run).
std::string unavailable_reason();

// How a process ended.
struct ExitStatus {
  bool exited = false;  // true: ended by exit() with `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;

  static ExitStatus from_wait_status(int status);
  bool success() const { return exited && code == 0; }
  std::string display() const;  // "exit 0", "signal 9"
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct RunOptions {
  // Extra environment entries ("NAME=value"), on top of the caller's.
  std::vector<std::string> env;
  // false: the command sees an empty /run/systemd/journal (no journal
  // listening); the rest of the sandbox is shared.
  bool journal = true;
  // The command, and whatever keeps its output open, must finish by then;
  // after it the command is killed and `timed_out` is set.
  milliseconds timeout{60000};
  std::string stdin_text;
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  pid_t pid = -1;
};

// Runs argv (argv[0] is looked up in PATH when it has no slash) and collects
// its output until it has exited and every holder of its standard output and
// error has closed them; so a launcher that forks a daemon returns once the
// daemon has let go of the streams too.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The exit statuses PID 1 has logged so far, in reaping order.
struct Reaped {
  pid_t pid;
  ExitStatus status;
};
std::vector<Reaped> reaped();

// The processes that PID 1 has adopted and that still run (a detached
// daemon), leaving out the sandbox's own services and the test itself.
std::vector<pid_t> live_orphans();

// Waits until PID 1 has reaped `pid` (an orphan, such as the daemon) and
// returns its exit status; nullopt on time-out.
std::optional<ExitStatus> wait_for_exit(pid_t pid, milliseconds timeout = milliseconds{60000});

// The process id in a pid file ("1234\n"), or nullopt when it is missing or
// holds anything else.
std::optional<pid_t> read_pid_file(const std::string& path = "/tmp/briskd.pid");

// Waits until the pid file holds a process id. A detached daemon writes it
// after letting go of its launcher's streams, so the launcher's end does not
// mean the file is written yet.
std::optional<pid_t> wait_for_pid_file(const std::string& path = "/tmp/briskd.pid",
                                       milliseconds timeout = milliseconds{30000});

// Waits until `path` exists (inotify on its directory, which must exist).
bool wait_for_path(const std::string& path, milliseconds timeout = milliseconds{30000});

// Asks the sandbox's journald to write out everything it has received so far
// and waits until it has: records sent before the call are then readable.
bool sync_journal(milliseconds timeout = milliseconds{30000});

// Every journal entry so far (after sync_journal), one JSON object per entry
// as `journalctl -o json --all` gives it: field values are strings, or arrays
// of byte values for data that is not valid text. With a `cursor`, only the
// entries after the one it names (all when it is empty), and it is moved to
// the last entry read. With a `max_priority` below LOG_DEBUG (<syslog.h>),
// only the entries of that priority or a more urgent one.
std::vector<nlohmann::json> journal_records(std::string* cursor = nullptr,
                                            int max_priority = 7 /* LOG_DEBUG */);

// The entries whose field `name` is the text `value`.
std::vector<nlohmann::json> journal_records_where(const std::string& name,
                                                  const std::string& value);

// Waits until the journal holds an entry for which `match` is true (one
// logged by a detached daemon at its own pace, say) and returns the first
// such entry; nullopt on time-out.
// With a `max_priority` below LOG_DEBUG, only entries of that priority or a
// more urgent one are looked at: a wait for a warning then reads none of the
// debug records, which can be far larger.
std::optional<nlohmann::json> wait_for_journal_record(
    const std::function<bool(const nlohmann::json&)>& match,
    milliseconds timeout = milliseconds{60000}, int max_priority = 7 /* LOG_DEBUG */);

}  // namespace testbed::sandbox
