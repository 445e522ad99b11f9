// Core initialisation and the main loop with a real energy-server client
// against the simulated energy server and an in-process cluster: the order of
// the start-up lines, the polls reaching the data topic, the interrupt wait
// and the wind-down with its final pause.
#include "brisk_core/main_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "brisk_core/init.hpp"
#include "fake_link.hpp"
#include "platform/log_capture.hpp"
#include "testing/energy_sim.hpp"

using namespace brisk_bridge;
using namespace brisk_core;
using namespace std::chrono_literals;
using brisk_core::test::FakeLink;
using platform::log::Level;

namespace {

ConfigurationSources no_outside_sources() {
  ConfigurationSources s;
  s.serial_number_path = "/nonexistent/serialnumber";
  s.default_config_path = "/nonexistent/Settings.toml";
  s.environment = std::vector<std::pair<std::string, std::string>>{};
  return s;
}

struct Core : ::testing::Test {
  std::shared_ptr<platform::log::CaptureSink> logs = platform::log::CaptureSink::install();
  platform::CancellationToken token;
  testbed::EnergySim sim;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  int cluster_connects = 0;

  CoreInitOptions options() {
    CoreInitOptions o;
    o.workers = 2;
    o.talvik_timings.handshake_wait_unit = 1ms;
    o.connect_cluster = [this](platform::Runtime&, const std::string& addr) {
      ++cluster_connects;
      EXPECT_EQ(addr, "127.0.0.1:9");
      return std::shared_ptr<brisk_fluvio::ClusterLink>(link);
    };
    return o;
  }
  platform::Result<StartedCore, CoreInitError> init(OverrideMap overrides) {
    overrides.emplace("FLUVIO_ADDR", "127.0.0.1:9");
    overrides.emplace("SERIAL_NUMBER", "SN1");
    return core_init(std::nullopt, overrides, token, options(), no_outside_sources());
  }
  // A core that polls every second, with no system bus to claim its name
  // on, and the signal iterator of its main loop, listening to SIGTERM only.
  void start_polling(std::optional<StartedCore>& core, std::optional<SignalIterator>& signals) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto started = init({{"TALVIK_ADDR", sim.address()}, {"POLL_INTERVAL", "1"}});
    ASSERT_TRUE(started) << started.error().display();
    core.emplace(std::move(started).value());
    auto registered = SignalIterator::register_signals({SIGTERM});
    ASSERT_TRUE(registered);
    signals.emplace(std::move(registered).value());
  }
  std::vector<std::string> messages(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : logs->records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
  // Short waits everywhere but the final pause.
  static MainLoopTimings quick_timings(std::chrono::milliseconds final_pause) {
    MainLoopTimings t;
    t.final_pause = final_pause;
    t.poll_unit = 50ms;
    t.dbus.backoff_wait_scale = 0.001;
    return t;
  }
  bool wait_logged(Level level, const std::string& message, std::chrono::milliseconds t = 20s) {
    for (auto end = std::chrono::steady_clock::now() + t; std::chrono::steady_clock::now() < end;) {
      if (logs->contains(level, message)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(Core, StartsInOrderConfigurationRuntimeEnergyServerCluster) {
  auto core = init({{"TALVIK_ADDR", sim.address()}});
  ASSERT_TRUE(core) << core.error().display();
  EXPECT_EQ(messages("brisk_core::init"),
            (std::vector<std::string>{
                "Starting application with config: Configuration { talvik_addr: " + sim.address() +
                    ", fluvio_addr: 127.0.0.1:9, fluvio_topic_names: [], poll_interval: 900, "
                    "serial_number: \"SN1\" }",
                "Asynchronous runtime created.", "Connected to Talvik.", "Connected to Fluvio."}));
  EXPECT_EQ(core->fluvio, link);
  ASSERT_TRUE(core->talvik);
  core->shutdown();
}

TEST_F(Core, AConfigurationErrorStopsBeforeAnyConnection) {
  auto core = init({{"TALVIK_ADDR", "localhost:1"}});
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreInitError::Kind::Configuration);
  EXPECT_EQ(core.error().display().rfind(
                "Failed to load configuration: Configuration builder error: ", 0),
            0u)
      << core.error().display();
  EXPECT_EQ(core.error().debug().rfind("Configuration(ConfigBuilder(", 0), 0u)
      << core.error().debug();
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(cluster_connects, 0);
  EXPECT_TRUE(messages("brisk_core::init").empty());
}

TEST_F(Core, AnEnergyServerThatNeverAnswersEndsStartUpAndTheClusterIsNeverTried) {
  sim.set_hello(testbed::EnergySim::HelloKind::ErrorStatus);
  auto core = init({{"TALVIK_ADDR", sim.address()}});
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().display(),
            "Failed to connect to Talvik: Failed to connect to Talvik in 10 attempts");
  EXPECT_EQ(core.error().debug(), "TalvikConnection(ConnectionAttemptsExceeded)");
  EXPECT_EQ(cluster_connects, 0);
  EXPECT_FALSE(logs->contains(Level::Info, "Connected to Talvik."));
}

// The whole task set: polls reach the data topic, a SIGINT seen by the main
// loop's own wait cancels the token, and the loop returns only after every
// task has ended and the final pause has passed. The signal thread listens
// to SIGTERM only here, so that the interrupt wait alone can end the tasks.
TEST_F(Core, MainLoopRunsTheTasksAndWindsDownOnSigint) {
  std::optional<StartedCore> core;
  std::optional<SignalIterator> signals;
  ASSERT_NO_FATAL_FAILURE(start_polling(core, signals));
  const MainLoopTimings t = quick_timings(300ms);
  std::chrono::steady_clock::time_point finished{};
  auto running = std::async(std::launch::async, [&] {
    core->runtime->block_on(main_loop(std::move(core->fluvio), std::move(*core->talvik),
                                      core->configuration, token, std::move(*signals), t));
    finished = std::chrono::steady_clock::now();
  });

  ASSERT_TRUE(link->wait_published(2));
  for (const auto& p : link->published()) {
    EXPECT_EQ(p.topic, "corvale-hems-data");
    EXPECT_NE(p.text.find("\"sn\":\"SN1\""), std::string::npos) << p.text;
  }
  EXPECT_EQ(
      messages("brisk_core::brisk"),
      (std::vector<std::string>{"Topic args are unused: []", "listening to periodic task spawned",
                                "listening to fluvio task spawned",
                                "listening to talvik notifications task spawned",
                                "All tasks spawned successfully"}));

  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(wait_logged(Level::Info, "All tasks finished. Exiting."));
  const auto all_finished = std::chrono::steady_clock::now();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_GE(finished - all_finished, 250ms);
  EXPECT_TRUE(logs->contains(Level::Info, "Ctrl-C received. Exiting."));
  EXPECT_FALSE(logs->contains(Level::Info, "Received signal 2, shutting down..."));
  for (const char* line : {"Cancellation token received. Exiting periodic data loop.",
                           "Cancellation token received in Fluvio. Exiting fetch loop.",
                           "Cancellation token received in Talvik. Exiting fetch loop."}) {
    EXPECT_TRUE(logs->contains(Level::Info, line)) << line;
  }
  auto main_lines = messages("brisk_core::brisk");
  ASSERT_GE(main_lines.size(), 2u);
  EXPECT_EQ(main_lines.back(), "Exiting main loop after another 2 seconds...");
  EXPECT_EQ(main_lines[main_lines.size() - 2], "All tasks finished. Exiting.");
  core->shutdown();
}

// A worker that fails while the daemon runs: the failure cancels the token,
// the loops end the orderly way, the command stream is released (its final
// commit) and the main loop runs to its end, pause included, before the
// failure is reported.
TEST_F(Core, AFailedWorkerEndsTheMainLoopTheOrderlyWay) {
  std::optional<StartedCore> core;
  std::optional<SignalIterator> signals;
  ASSERT_NO_FATAL_FAILURE(start_polling(core, signals));
  const MainLoopTimings t = quick_timings(300ms);
  auto running =
      std::async(std::launch::async, [&] { core->run_main_loop(token, std::move(*signals), t); });
  ASSERT_TRUE(link->wait_published(1));
  boost::asio::post(core->runtime->executor(), [] { throw std::runtime_error("worker broke"); });
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logs->contains(Level::Error, "Asynchronous runtime worker failed: worker broke"));
  EXPECT_TRUE(token.is_cancelled());
  for (const char* line :
       {"Cancellation token received. Exiting periodic data loop.",
        "Cancellation token received in Fluvio. Exiting fetch loop.",
        "Cancellation token received in Talvik. Exiting fetch loop.",
        "All tasks finished. Exiting.", "Exiting main loop after another 2 seconds..."}) {
    EXPECT_TRUE(logs->contains(Level::Info, line)) << line;
  }
  EXPECT_TRUE(link->stream_closed());
  ASSERT_TRUE(core->failure());
  EXPECT_EQ(core->failure()->display(), "worker broke");
  core->shutdown();
}

// A main loop that does not end after a worker failed (here: its final
// pause outlasts the bound) is given up on once the bound has passed: the
// failure itself wakes the waiting thread, which polls for nothing.
TEST_F(Core, AMainLoopThatOutlivesAWorkerFailureIsGivenUpOn) {
  std::optional<StartedCore> core;
  std::optional<SignalIterator> signals;
  ASSERT_NO_FATAL_FAILURE(start_polling(core, signals));
  const MainLoopTimings t = quick_timings(45s);
  auto running = std::async(std::launch::async,
                            [&] { core->run_main_loop(token, std::move(*signals), t, 200ms); });
  ASSERT_TRUE(link->wait_published(1));
  boost::asio::post(core->cluster_runtime->executor(),
                    [] { throw std::runtime_error("cluster worker broke"); });
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logs->contains(Level::Error,
                             "The main loop did not end within 200 ms of a runtime failure; "
                             "shutting down where it stands"));
  EXPECT_EQ(core->failure()->display(), "cluster worker broke");
  core->shutdown();
}

}  // namespace
