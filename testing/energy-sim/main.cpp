// energy-sim: the simulated energy server as a program, for the whole-daemon
// tests, the demo and trying the daemon by hand.
//
// Start-up: listens on 127.0.0.1 (--port, default any free port) and prints
// one ready line on standard output:
//   listening on 127.0.0.1:<port>
// Then, as requests arrive, one line each (unless --quiet):
//   request: <connection> <the request's JSON text>
// It runs until "quit", SIGINT or SIGTERM (the end of standard input does
// not stop it, so it may run with stdin on /dev/null).
//
// Commands, one per line, from standard input and, with --control <path>,
// from any client of a Unix stream socket at <path> (one client at a time;
// its output goes back to it). Every command answers with data lines, if it
// has any, and then exactly one last line: "ok" or "error: <why>".
//   notify <json>               push <json> (compacted) to every open connection
//   send <text>                 write <text> as it stands, no line end (garbage)
//   flood <count> <bytes>       push <count> notifications of <bytes> bytes each (at
//                               least 80), back to back; ids from 3000000000 on
//   send-hex <hex>              write these bytes, e.g. "send-hex 7b22ff7d"
//   fill <bytes>                write <bytes> letters x, in pieces of 4 MiB (after
//                               "send {\"params\":\"", a string that goes on)
//   drop                        close every open connection
//   stop                        stop listening and close every connection
//   start                       listen again on the same port
//   slow <method|*> <ms>        hold back every reply to <method> by <ms> (0 ends it)
//   no-reply <method>           never answer <method>
//   reply <method> <status> [<params json>]   answer <method> with this reply
//   hello <kind>                valid, setup-required, auth-required, missing-uuid,
//                               error, no-params, no-reply
//   requests                    one line per request received so far:
//                               "<connection> <request JSON text>"
//   raw                         one line per connection: "<connection> <bytes>",
//                               the bytes exactly as received, as a JSON string
//   wait-requests <n> <ms>      waits until <n> requests are in (error on time-out)
//   connections                 "<accepted> <open>"
//   quit                        ends the program (status 0)
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <stop_token>
#include <thread>

#include "testing/energy_sim.hpp"
#include "testing/peer_console.hpp"

namespace {

using testbed::EnergySim;
using K = EnergySim::HelloKind;

const std::map<std::string, K> kHelloKinds = {{"valid", K::Valid},
                                              {"setup-required", K::SetupRequired},
                                              {"auth-required", K::AuthRequired},
                                              {"missing-uuid", K::MissingUuid},
                                              {"error", K::ErrorStatus},
                                              {"no-params", K::NoParams},
                                              {"no-reply", K::NoReply}};

using testbed::from_hex;
using testbed::print_line;
using testbed::word;

// Notifications of `bytes` bytes each (their text), written in pieces of a
// thousand (or of some 4 MiB, for large ones) so that the whole flood is
// never one string.
void flood(EnergySim& sim, std::uint64_t count, std::size_t bytes) {
  constexpr std::uint64_t kFirst = 3'000'000'000;
  std::string piece;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string text = R"({"id":)" + std::to_string(kFirst + i) +
                       R"(,"notification":"Energy.Flood","params":{"pad":")";
    const std::string tail = R"("}})";
    const std::size_t used = text.size() + tail.size();
    text.append(bytes > used ? bytes - used : 0, 'x');
    piece += text + tail;
    if ((i + 1) % 1000 == 0 || piece.size() >= (std::size_t{4} << 20) || i + 1 == count) {
      sim.send_raw(std::move(piece));
      piece.clear();
    }
  }
}

// One of the program's own commands; `emit` takes each output line.
testbed::Reply run_command(EnergySim& sim, const std::string& cmd, std::string& rest,
                           const testbed::Emit& emit) {
  auto ms = [](const std::string& t) { return std::chrono::milliseconds(std::stoll(t)); };
  if (cmd == "notify") {
    auto v = nlohmann::json::parse(rest, nullptr, false);
    if (v.is_discarded()) return emit("error: not JSON"), testbed::Reply::Said;
    sim.notify(v);
  } else if (cmd == "send") {
    sim.send_raw(rest);
  } else if (cmd == "flood") {
    const std::uint64_t count = std::stoull(word(rest));
    const std::size_t bytes = std::stoull(word(rest));
    flood(sim, count, bytes);
  } else if (cmd == "fill") {
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    for (std::size_t left = std::stoull(word(rest)); left > 0;) {
      const std::size_t n = std::min(left, kPiece);
      sim.send_raw(std::string(n, 'x'));
      left -= n;
    }
  } else if (cmd == "send-hex") {
    auto bytes = from_hex(word(rest));
    if (!bytes) return emit("error: not hex"), testbed::Reply::Said;
    sim.send_raw(*bytes);
  } else if (cmd == "drop") {
    sim.drop_connections();
  } else if (cmd == "stop") {
    sim.stop_listening();
  } else if (cmd == "start") {
    sim.start_listening();
  } else if (cmd == "slow") {
    std::string method = word(rest);
    sim.delay_replies(method, ms(word(rest)));
  } else if (cmd == "no-reply") {
    sim.no_reply(word(rest));
  } else if (cmd == "reply") {
    std::string method = word(rest);
    std::string status = word(rest);
    std::optional<nlohmann::json> params;
    if (rest.find_first_not_of(' ') != std::string::npos) {
      auto v = nlohmann::json::parse(rest, nullptr, false);
      if (v.is_discarded()) return emit("error: params are not JSON"), testbed::Reply::Said;
      params = v;
    }
    if (method.empty() || status.empty())
      return emit("error: reply <method> <status>"), testbed::Reply::Said;
    sim.reply_with(method, status, params);
  } else if (cmd == "hello") {
    auto it = kHelloKinds.find(word(rest));
    if (it == kHelloKinds.end()) return emit("error: unknown hello kind"), testbed::Reply::Said;
    sim.set_hello(it->second);
  } else if (cmd == "requests") {
    for (const auto& r : sim.requests()) emit(std::to_string(r.connection) + " " + r.text);
  } else if (cmd == "raw") {
    for (std::size_t c = 1; c <= sim.connections_accepted(); ++c) {
      emit(std::to_string(c) + " " + testbed::json_text(sim.raw(c)));
    }
  } else if (cmd == "wait-requests") {
    std::size_t n = std::stoull(word(rest));
    if (!sim.wait_for_requests(n, ms(word(rest))))
      return emit("error: timed out"), testbed::Reply::Said;
  } else if (cmd == "connections") {
    emit(std::to_string(sim.connections_accepted()) + " " + std::to_string(sim.open_connections()));
  } else {
    return testbed::Reply::Unknown;
  }
  return testbed::Reply::Ok;
}

}  // namespace

// An exception that leaves the program (a port it cannot bind, say) is
// reported as an error, not left to std::terminate.
int main(int argc, char** argv) try {
  CLI::App app{"Simulated energy server (JSON-RPC over TCP on loopback)", "energy-sim"};
  std::uint16_t port = 0;
  std::string hello = "valid";
  std::string balance;
  double notify_every = 0;
  std::string notification = "Energy.PowerBalanceChanged";
  std::vector<std::string> no_reply;
  std::string control;
  bool quiet = false;
  app.add_option("-p,--port", port, "Port on 127.0.0.1 (default: any free port)");
  app.add_option("--hello", hello,
                 "Hello reply: valid, setup-required, auth-required, missing-uuid, error, "
                 "no-params, no-reply")
      ->check(CLI::IsMember({"valid", "setup-required", "auth-required", "missing-uuid", "error",
                             "no-params", "no-reply"}));
  app.add_option("--power-balance", balance, "JSON params of the Energy.GetPowerBalance reply");
  app.add_option("--notify-every", notify_every, "Push a notification every this many seconds");
  app.add_option("--notification", notification, "Name of the pushed notification");
  app.add_option("--no-reply", no_reply, "Methods that get no reply (repeatable)");
  app.add_option("--control", control, "Also take commands on a Unix stream socket at this path");
  app.add_flag("-q,--quiet", quiet, "Do not print a line per request");
  CLI11_PARSE(app, argc, argv);

  testbed::PeerConsole console;  // before any thread

  EnergySim sim(port);
  sim.set_hello(kHelloKinds.at(hello));
  if (!balance.empty()) {
    auto params = nlohmann::json::parse(balance, nullptr, false);
    if (params.is_discarded()) {
      std::cerr << "--power-balance: not JSON\n";
      return 2;
    }
    sim.reply_with("Energy.GetPowerBalance", "success", params);
  }
  for (const auto& m : no_reply) sim.no_reply(m);

  if (!control.empty() && !console.open_control(control)) {
    std::cerr << "--control: cannot listen on " << control << "\n";
    return 2;
  }
  print_line("listening on " + sim.address());

  // Prints the requests as they come and pushes the periodic notifications.
  // It takes only the requests it has not printed, and, quiet, waits on
  // the clock alone: taking the whole request log at every request held
  // the simulator's lock long enough to delay its replies. A jthread:
  // however this function ends, it stops and is joined before the
  // simulator goes.
  std::jthread printer([&](const std::stop_token& stop) {
    std::size_t shown = 0;
    std::uint64_t pushed = 0;
    auto next_push = std::chrono::steady_clock::now() + std::chrono::duration<double>(notify_every);
    while (!stop.stop_requested()) {
      if (quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        sim.wait_for_requests(shown + 1, std::chrono::milliseconds(100));
        for (const auto& r : sim.requests_since(shown)) {
          print_line("request: " + std::to_string(r.connection) + " " + r.text);
          ++shown;
        }
      }
      if (notify_every > 0 && std::chrono::steady_clock::now() >= next_push) {
        next_push += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(notify_every));
        // Notification ids stay clear of the client's request ids.
        sim.notify({{"id", 1'000'000'000 + ++pushed},
                    {"notification", notification},
                    {"params", EnergySim::power_balance_params()}});
      }
    }
  });
  console.run([&sim](std::string line, const testbed::Emit& emit) {
    return testbed::answer(std::move(line), emit, [&](const std::string& cmd, std::string& rest) {
      return run_command(sim, cmd, rest, emit);
    });
  });
  printer.request_stop();
  printer.join();
  std::_Exit(0);
} catch (const std::exception& e) {
  std::cerr << "energy-sim: " << e.what() << "\n";
  return 1;
}
