// The energy-sim program as the whole-daemon tests drive it: the ready line,
// commands on standard input and on the control socket, the raw record of
// what a client wrote, pushes, and quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  int in = -1;          // its standard input

  explicit Program(const std::string& control) {
    int to[2], from[2];
    EXPECT_EQ(pipe(to), 0);
    EXPECT_EQ(pipe(from), 0);
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      execl(ENERGY_SIM_PROGRAM, "energy-sim", "--control", control.c_str(), nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = fdopen(from[0], "r");
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
    if (in >= 0) close(in);
  }
  std::string line() {
    char buf[65536];
    if (!fgets(buf, sizeof buf, out)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends a command on standard input and returns its lines up to "ok"/"error".
  std::string command(const std::string& c) {
    std::string text = c + "\n";
    EXPECT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
    std::string all;
    for (;;) {
      std::string l = line();
      if (l.rfind("request: ", 0) == 0) continue;  // a live line, not the answer
      all += l + "\n";
      if (l == "ok" || l.rfind("error", 0) == 0 || l == "<eof>") return all;
    }
  }
};

// One command over the control socket, the answer back on it.
std::string control_command(const std::string& path, const std::string& c) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (int i = 0; i < 500 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
       ++i) {
    usleep(10'000);
  }
  std::string text = c + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  std::string all;
  char buf[4096];
  while (all.find("ok\n") == std::string::npos && all.find("error") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, std::size_t(n));
  }
  close(fd);
  return all;
}

TEST(EnergySimProgram, TakesCommandsWhileItServes) {
  const std::string control = "/tmp/energy-sim-test-" + std::to_string(getpid()) + ".sock";
  Program p(control);
  const std::string ready = p.line();
  ASSERT_EQ(ready.rfind("listening on 127.0.0.1:", 0), 0u) << ready;
  const auto port = std::stoi(ready.substr(ready.rfind(':') + 1));

  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::uint16_t(port)));
  const std::string sent = R"({"id":1,"method":"X.Y","params":null,"token":null})"
                           "\n"
                           R"( {"id":2,"method":"X.Z","params":null,"token":null})";
  asio::write(client, asio::buffer(sent));
  EXPECT_EQ(p.command("wait-requests 2 20000"), "ok\n");
  EXPECT_EQ(p.command("requests"),
            "1 {\"id\":1,\"method\":\"X.Y\",\"params\":null,\"token\":null}\n"
            "1 {\"id\":2,\"method\":\"X.Z\",\"params\":null,\"token\":null}\nok\n");
  // The raw record keeps the line feed and the blank between the two.
  EXPECT_EQ(
      control_command(control, "raw"),
      "1 \"{\\\"id\\\":1,\\\"method\\\":\\\"X.Y\\\",\\\"params\\\":null,\\\"token\\\":null}"
      "\\n {\\\"id\\\":2,\\\"method\\\":\\\"X.Z\\\",\\\"params\\\":null,\\\"token\\\":null}\"\n"
      "ok\n");
  EXPECT_EQ(p.command("bogus"), "error: unknown command bogus\n");

  // Both replies (errors: unknown methods) come first, then the pushes.
  std::string got;
  EXPECT_EQ(control_command(control, "notify {\"id\":77, \"notification\":\"N\"}"), "ok\n");
  EXPECT_EQ(p.command("send-hex 7bff7d"), "ok\n");
  const std::string tail = "{\"id\":77,\"notification\":\"N\"}{\xff}";
  char buf[4096];
  while (got.size() < tail.size() || got.substr(got.size() - tail.size()) != tail) {
    boost::system::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    got.append(buf, n);
  }
  EXPECT_EQ(got.find("{\"error\":\"Unknown method: X.Y\",\"id\":1,\"status\":\"error\"}"), 0u);

  EXPECT_EQ(p.command("quit"), "ok\n");
  int status = 0;
  ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
