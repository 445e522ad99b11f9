/*
 * Reads command lines from standard input and, once a control socket is open, from its clients, on
 * detached threads while the caller of run() sleeps in sigwait. Each line runs under mu_, and its
 * output gathers in an Answer that goes back to where the line came from. A quit command becomes a
 * SIGTERM to the process itself, so it ends run() just as an outside signal does. This relies on
 * the constructor blocking the signals before other threads exist.
 */
#include "testing/peer_console.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

namespace testbed {

namespace {

std::mutex out_mu;  // keeps the lines of stdout whole
// Checked by the standard input loop between lines; setting it does not wake a getline that is
// already blocked.
std::atomic<bool> quitting{false};

sigset_t stop_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

// The lines of one command's answer, written out together once its last
// line ("ok" or "error: ...") is in: one write, and one wake-up of the
// reader, per answer rather than per line.
class Answer {
 public:
  explicit Answer(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  ~Answer() { flush(); }  // a command that ended without a last line
  void add(const std::string& line) {
    const bool last = line == "ok" || line.rfind("error: ", 0) == 0;
    text_ += line;
    text_ += '\n';
    if (last) flush();
  }

 private:
  void flush() {
    // After a last line the text is already empty, so the destructor's flush writes nothing twice.
    if (text_.empty()) return;
    out_(text_);
    text_.clear();
  }
  std::function<void(const std::string&)> out_;
  std::string text_;
};

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    // Gives up on a client that has gone: with SIGPIPE ignored, the write returns -1 instead of
    // killing the process.
    if (w <= 0) return;
    done += std::size_t(w);
  }
}

}  // namespace

void print_line(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::cout << line << std::endl;
}

// Leading spaces are skipped and one space after the word is dropped: "  send-hex 7bff7d" returns
// "send-hex" and leaves "7bff7d". Further spaces stay in rest.
std::string word(std::string& rest) {
  auto start = rest.find_first_not_of(' ');
  if (start == std::string::npos) {
    rest.clear();
    return {};
  }
  auto end = rest.find(' ', start);
  std::string w = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  return w;
}

bool answer(std::string line, const Emit& emit, const Handler& handle) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::string rest = line;
  const std::string cmd = word(rest);
  if (cmd.empty()) return true;  // blank line: nothing, not even "ok"
  if (cmd == "quit") {
    emit("ok");
    return false;
  }
  try {
    switch (handle(cmd, rest)) {
      case Reply::Ok: break;
      case Reply::Said: return true;
      case Reply::Unknown: return emit("error: unknown command " + cmd), true;
    }
  } catch (const std::exception& e) {
    return emit(std::string("error: ") + e.what()), true;
  }
  emit("ok");
  return true;
}

// Takes two digits per byte, so "7bff7d" gives the three bytes 7b, ff, 7d. An empty string gives
// an empty result, not nullopt.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
    out += char(v);
  }
  return out;
}

std::string json_text(std::string_view bytes) {
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PeerConsole::PeerConsole() {
  const sigset_t s = stop_signals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool PeerConsole::open_control(const std::string& path) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, which keeps room for the terminating zero left by
  // the zeroed addr.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  // bind fails on a path that already exists, such as a socket file left by an earlier run.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return false;
  }
  // Set only on success: run() starts the socket thread and removes the file based on these two.
  control_fd_ = fd;
  control_path_ = path;
  return true;
}

void PeerConsole::quit() {
  quitting = true;
  // Blocked in every thread, the signal stays pending if run() has not reached sigwait yet, so it
  // is not lost.
  kill(getpid(), SIGTERM);  // wakes the sigwait of run()
}

void PeerConsole::serve_control(const Command& command) {
  for (;;) {
    int c = accept(control_fd_, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string buf;
    char chunk[4096];
    bool open = true;
    while (open) {
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, std::size_t(n));
      std::size_t nl;
      // One read may hold several lines or part of one: after "raw\nreq", "raw" runs and "req"
      // waits in buf for its line feed.
      while (open && (nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // Taken before the Answer is made, so the Answer is destroyed first and its final flush
        // still happens under the lock.
        std::lock_guard lk(mu_);
        Answer answer([c](const std::string& text) { write_all(c, text); });
        bool go_on = command(line, [&answer](const std::string& out) { answer.add(out); });
        if (!go_on) {
          open = false;
          quit();
        }
      }
    }
    close(c);
  }
}

void PeerConsole::run(Command command) {
  // Standard input: read until its end; the program goes on afterwards.
  std::thread([this, command] {
    std::string line;
    while (!quitting && std::getline(std::cin, line)) {
      std::lock_guard lk(mu_);
      Answer answer([](const std::string& text) {
        // Shares out_mu with print_line(), so an answer and a live line never mix. The order is
        // mu_ first, then out_mu.
        std::lock_guard lk(out_mu);
        std::cout << text << std::flush;
      });
      if (!command(line, [&answer](const std::string& out) { answer.add(out); })) quit();
    }
  }).detach();
  if (control_fd_ >= 0) {
    std::thread([this, command = std::move(command)] { serve_control(command); }).detach();
  }
  const sigset_t s = stop_signals();
  int sig = 0;
  sigwait(&s, &sig);
  if (!control_path_.empty()) unlink(control_path_.c_str());
  std::fflush(stdout);
}

}  // namespace testbed
