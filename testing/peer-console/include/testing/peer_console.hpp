// The command console of a simulated peer run as a program (energy-sim,
// cluster-sim): commands one per line from standard input and, when a path
// is given, from any client of a Unix stream socket there (one client at a
// time; its output goes back to it). Commands run one at a time; a
// command's lines go out together once its last line ("ok" or "error: ...")
// is emitted, which may be from another thread while the command waits. The
// program runs until a command asks to quit, SIGINT or SIGTERM; the end of
// standard input does not stop it, so it may run with stdin on /dev/null.
//
//   testbed::PeerConsole console;              // first: blocks the signals
//   if (!console.open_control(path)) return 2;
//   testbed::print_line("listening on ...");
//   console.run([&](std::string line, const testbed::Emit& emit) {
//     ...; emit("ok"); return true;            // false: quit
//   });
//   std::_Exit(0);
//
// Threads: make the console and call open_control() and run() on the main
// thread. run() reads standard input and the control socket on a thread
// each and calls the command on them, one command at a time under
// command_mutex(). A command's Emit may be called from another thread
// while the command waits for it, never after the command has returned.
// print_line() may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace testbed {

using Emit = std::function<void(std::string)>;
// One command line, its output through emit; false ends the program.
using Command = std::function<bool(std::string line, const Emit& emit)>;

// How a program's own command ended: Ok wants "ok" said for it, Said has
// given its last line already, Unknown is not one of the program's commands.
enum class Reply { Ok, Said, Unknown };
// A program's own commands: the command word and the rest of the line.
using Handler = std::function<Reply(const std::string& cmd, std::string& rest)>;
// Runs one command line through `handle`. A blank line says nothing, "quit"
// says "ok" and returns false (end the program), an unknown command or one
// that throws says "error: ..."; otherwise true.
bool answer(std::string line, const Emit& emit, const Handler& handle);

// One whole line on standard output, safe from any thread.
void print_line(const std::string& line);
// Splits off the first word (space separated) of `rest`.
std::string word(std::string& rest);
// "7b22ff" as bytes; nothing for an odd length or a non-hex digit.
std::optional<std::string> from_hex(const std::string& hex);
// The bytes as a JSON string (invalid UTF-8 replaced).
std::string json_text(std::string_view bytes);

class PeerConsole {
 public:
  // Blocks SIGINT and SIGTERM (for the threads made afterwards too) and
  // ignores SIGPIPE: make it before any thread.
  PeerConsole();
  PeerConsole(const PeerConsole&) = delete;
  PeerConsole& operator=(const PeerConsole&) = delete;

  // Listens on a Unix stream socket at path (an old one there is replaced).
  bool open_control(const std::string& path);
  // Takes commands until quit or a signal, then removes the control socket.
  // The reading threads may still be blocked in a read: end the process
  // with std::_Exit afterwards.
  void run(Command command);
  // Holds the commands back while held (a program's own printing).
  std::mutex& command_mutex() { return mu_; }

 private:
  void serve_control(const Command& command);
  void quit();

  std::mutex mu_;
  int control_fd_ = -1;
  std::string control_path_;
};

}  // namespace testbed
