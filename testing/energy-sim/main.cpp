// energy-sim: the simulated energy server as a program, for the demo and for
// trying the daemon by hand. Prints "listening on 127.0.0.1:<port>" and then
// one line per request received; runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "testing/energy_sim.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Simulated energy server (JSON-RPC over TCP on loopback)", "energy-sim"};
  std::uint16_t port = 0;
  std::string hello = "valid";
  std::string balance;
  double notify_every = 0;
  std::string notification = "Energy.PowerBalanceChanged";
  std::vector<std::string> no_reply;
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
  CLI11_PARSE(app, argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  testing::EnergySim sim(port);
  using K = testing::EnergySim::HelloKind;
  static const std::map<std::string, K> kinds = {{"valid", K::Valid},
                                                 {"setup-required", K::SetupRequired},
                                                 {"auth-required", K::AuthRequired},
                                                 {"missing-uuid", K::MissingUuid},
                                                 {"error", K::ErrorStatus},
                                                 {"no-params", K::NoParams},
                                                 {"no-reply", K::NoReply}};
  sim.set_hello(kinds.at(hello));
  if (!balance.empty()) {
    auto params = nlohmann::json::parse(balance, nullptr, false);
    if (params.is_discarded()) {
      std::cerr << "--power-balance: not JSON\n";
      return 2;
    }
    sim.reply_with("Energy.GetPowerBalance", "success", params);
  }
  for (const auto& m : no_reply) sim.no_reply(m);
  std::cout << "listening on " << sim.address() << std::endl;

  std::atomic<bool> done{false};
  std::thread printer([&] {
    std::size_t shown = 0;
    std::uint64_t pushed = 0;
    auto next_push = std::chrono::steady_clock::now() + std::chrono::duration<double>(notify_every);
    while (!done) {
      sim.wait_for_requests(shown + 1, std::chrono::milliseconds(100));
      auto all = sim.requests();
      for (; shown < all.size(); ++shown) std::cout << "request: " << all[shown].text << std::endl;
      if (notify_every > 0 && std::chrono::steady_clock::now() >= next_push) {
        next_push += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(notify_every));
        // Notification ids stay clear of the client's request ids.
        sim.notify({{"id", 1'000'000'000 + ++pushed},
                    {"notification", notification},
                    {"params", testing::EnergySim::power_balance_params()}});
      }
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  printer.join();
  return 0;
}
