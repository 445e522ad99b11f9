// Test tools for the claiming service: a private dbus-daemon, the standard
// command-line clients as callers, and the service task run on a runtime of
// its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brisk_dbus/dbus_service.hpp"
#include "platform/log_capture.hpp"
#include "sandbox/sandbox.hpp"

extern char** environ;

namespace brisk_dbus::test {

using namespace std::chrono_literals;
using platform::log::CapturedRecord;
using platform::log::Level;

// A directory removed with everything in it; readable by every user, so that
// callers of other uids can reach the bus socket inside it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "brisk-dbus-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
  }

 private:
  std::filesystem::path path_;
};

// Commands run to their end with both output streams collected (the
// sandbox's runner works outside a sandbox too).
using CommandResult = ::testbed::sandbox::RunResult;
using ::testbed::sandbox::run;

// A dbus-daemon of our own, listening on <dir>/bus.sock, with the given
// configuration body (policies and the like; the listen address is added).
// `prefix` runs before the daemon (e.g. a mount namespace set-up that ends
// in exec). Stopped by SIGTERM when the object goes.
class PrivateBus {
 public:
  PrivateBus(const TempDir& dir, const std::string& config_body,
             std::vector<std::string> prefix = {})
      : socket_(dir.file("bus.sock")), log_(dir.file("bus.log")) {
    dir.write("bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <listen>unix:path=" +
                  socket_ + "</listen>\n  <auth>EXTERNAL</auth>\n" + config_body +
                  "</busconfig>\n");
    std::vector<std::string> argv = std::move(prefix);
    for (const char* a : {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1"}) {
      argv.push_back(a);
    }
    argv.push_back("--config-file=" + dir.file("bus.conf"));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Its complaints (fd limits, refused messages) go to a file, not the test output.
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start dbus-daemon");
    }
    // The daemon prints its address once it listens.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("dbus-daemon did not start");
    }
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  std::string address() const { return "unix:path=" + socket_; }
  // What the daemon wrote on its standard error.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Ends the daemon (also done when the object goes).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::string socket_, log_;
  pid_t pid_ = -1;
};

// Everyone may own and call anything: for the service's own behaviour.
inline const std::string kOpenPolicy =
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "  </policy>\n";

// busctl ... call <name> <path> <interface> <member> [signature args...]
inline CommandResult busctl_call(const std::string& address, std::vector<std::string> call,
                                 std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  for (const std::string& a : std::initializer_list<std::string>{
           "busctl", "--address=" + address, "--json=short", "--timeout=30", "call",
           std::string(kBusName), std::string(kObjectPath)}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), call.begin(), call.end());
  return run(argv);
}

inline CommandResult gdbus_call(const std::string& address, const std::string& method,
                                std::vector<std::string> args, const std::string& dest = kBusName,
                                const std::string& path = kObjectPath) {
  std::vector<std::string> argv = {"gdbus", "call",          "--address", address,    "--dest",
                                   dest,    "--object-path", path,        "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The service task on a runtime of its own, with its outbox and token.
class ServiceRun {
 public:
  // `cancelled`: the token is cancelled before the task starts.
  explicit ServiceRun(DbusServiceOptions options = {}, bool cancelled = false) {
    if (cancelled) token_.cancel();
    auto [tx, rx] = brisk_bridge::make_fluvio_outbox();
    receiver_.emplace(std::move(rx));
    boost::asio::co_spawn(ctx_, dbus_service_task(std::move(tx), token_, options),
                          [this](const std::exception_ptr& e) {
                            failed_ = e != nullptr;
                            done_ = true;
                          });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~ServiceRun() { stop(); }

  // Cancels the token and waits for the task to end.
  void stop() {
    token_.cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(failed_) << "the task ended with an exception";
  }
  bool done() const { return done_; }
  void drop_receiver() { receiver_.reset(); }

  // The text of the next CodeChallenge on the outbox, if any is queued.
  std::optional<std::string> next_challenge() {
    auto event = receiver_->try_recv();
    if (!event) return std::nullopt;
    const auto* challenge = std::get_if<brisk_bridge::FluvioEvent::CodeChallenge>(&event->value);
    if (challenge == nullptr) return std::nullopt;
    return challenge->challenge;
  }

 private:
  boost::asio::io_context ctx_;
  platform::CancellationToken token_;
  std::optional<brisk_bridge::FluvioOutboxReceiver> receiver_;
  std::atomic<bool> done_{false}, failed_{false};
  std::thread thread_;
};

inline std::vector<CapturedRecord> dbus_records(const platform::log::CaptureSink& sink) {
  std::vector<CapturedRecord> out;
  for (auto& r : sink.records()) {
    if (r.target == kTarget) out.push_back(r);
  }
  return out;
}

// Waits (generously) until the service has logged a line that matches.
inline bool wait_for_log(const platform::log::CaptureSink& sink,
                         const std::function<bool(const CapturedRecord&)>& match,
                         std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : dbus_records(sink)) {
      if (match(r)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline bool wait_for_message(const platform::log::CaptureSink& sink, Level level,
                             const std::string& message) {
  return wait_for_log(
      sink, [&](const CapturedRecord& r) { return r.level == level && r.message == message; });
}

}  // namespace brisk_dbus::test
