// A simulated peer run as a program of its own (energy-sim, cluster-sim):
// started with pipes on its standard input and output, it prints one ready
// line, then answers each command line with its data lines and a last line
// "ok" or "error: <why>".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

class PeerProgram {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerProgram(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_line_ = read_line(std::chrono::seconds(30)).value_or("");
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;
  ~PeerProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(to_);
    ::close(from_);
  }

  pid_t pid() const { return pid_; }
  // The first line it printed ("listening on 127.0.0.1:40123", ...).
  const std::string& ready_line() const { return ready_line_; }

  struct Answer {
    bool ok = false;
    std::string error;               // after "error: "
    std::vector<std::string> lines;  // the data lines
  };

  // Sends one command and collects its answer; a peer that does not answer in
  // time gives an error answer "no answer".
  Answer command(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != ssize_t(text.size())) return {false, "write", {}};
    Answer a;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto l =
          read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) return {false, "no answer", a.lines};
      if (*l == "ok") {
        a.ok = true;
        return a;
      }
      if (l->rfind("error: ", 0) == 0) {
        a.error = l->substr(7);
        return a;
      }
      a.lines.push_back(*l);
    }
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::string ready_line_;
};

}  // namespace e2e
