#include "brisk_core/init.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <system_error>

#include "brisk_core/command_loop.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/task_tracker.hpp"
#include "platform/thread_annotations.hpp"

namespace brisk_core {

// What the owner's thread waits on in run_main_loop: the main loop's end, or
// the failure of a worker of either runtime. The failure is recorded before
// the hook notifies, and looked at under `m` before each wait, so no wake-up
// is lost and the wait needs no time-out: an idle daemon sleeps.
struct StartedCore::Wake {
  platform::Mutex m;
  std::condition_variable cv;
  bool done BRISK_GUARDED_BY(m) = false;

  void notify() {
    platform::LockGuard l(m);
    cv.notify_all();
  }
};

namespace {
constexpr const char* kInitTarget = "brisk_core::init";

// How long the cluster client's tasks get to end after it was released: the
// final offset commit has the same grace as a publication at shutdown.
constexpr std::chrono::milliseconds kClusterWindDown = kShutdownGrace;

// A runtime with its threads running, or the system error of building it
// or starting them. A worker failing later cancels `token`: the daemon's
// loops end and it shuts down the orderly way.
platform::Result<std::unique_ptr<platform::Runtime>, platform::IoError> start_runtime(
    std::size_t workers, const platform::CancellationToken& token, platform::Scheduling scheduling,
    const std::shared_ptr<StartedCore::Wake>& wake) {
  try {
    // Nothing of the daemon runs on a blocking pool; one thread each stands
    // in for a pool that would start its threads on demand.
    auto rt = std::make_unique<platform::Runtime>(workers, 1, scheduling);
    rt->on_failure([token, wake] {
      token.cancel();
      wake->notify();
    });
    rt->start();
    return rt;
  } catch (const std::system_error& e) {
    return platform::unexpected(platform::IoError::from_errno(e.code().value()));
  } catch (const boost::system::system_error& e) {
    // Asio's own refusals (its reactor's descriptors, its resolver's thread).
    return platform::unexpected(platform::IoError::from_error_code(e.code()));
  }
}
using TalvikConnect =
    platform::Result<corvale_hems_rpc::TalvikClient, corvale_hems_rpc::RpcClientError>;

}  // namespace

std::string CoreInitError::display() const {
  switch (kind_) {
    case Kind::Configuration: return "Failed to load configuration: " + cause_text_;
    case Kind::RuntimeCreation: return "Failed to create the asynchronous runtime: " + cause_text_;
    case Kind::TalvikConnection: return "Failed to connect to Talvik: " + cause_text_;
  }
  return {};
}

std::string CoreInitError::debug() const {
  switch (kind_) {
    case Kind::Configuration: return "Configuration(" + cause_debug_ + ")";
    case Kind::RuntimeCreation: return "RuntimeCreation(" + cause_debug_ + ")";
    case Kind::TalvikConnection: return "TalvikConnection(" + cause_debug_ + ")";
  }
  return {};
}

std::optional<platform::IoError> StartedCore::failure() const {
  std::optional<platform::IoError> failed;
  if (runtime) failed = runtime->failure();
  if (!failed && cluster_runtime) failed = cluster_runtime->failure();
  return failed;
}

void StartedCore::run_main_loop(platform::CancellationToken token, SignalIterator signals,
                                MainLoopTimings timings, std::chrono::milliseconds after_failure) {
  // `wake` is shared with the completion, which may come after this call has
  // given up.
  auto body = main_loop(std::move(fluvio), std::move(*talvik), configuration, std::move(token),
                        std::move(signals), timings);
  talvik.reset();
  boost::asio::co_spawn(runtime->executor(), std::move(body),
                        [wake = wake](const std::exception_ptr& e) {
                          if (e) platform::detail::log_task_exception(e);
                          platform::LockGuard l(wake->m);
                          wake->done = true;
                          wake->cv.notify_all();
                        });
  // A condition variable, not a future: see Runtime::block_on. From the
  // first failure of a worker seen on, the wait is bounded.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> give_up;
  platform::UniqueLock l(wake->m);
  while (!wake->done) {
    if (!give_up && failure()) give_up = Clock::now() + after_failure;
    if (give_up && Clock::now() >= *give_up) {
      BRISK_ERROR(kInitTarget,
                  "The main loop did not end within {} ms of a runtime failure; shutting down "
                  "where it stands",
                  after_failure.count());
      return;
    }
    if (give_up) {
      wake->cv.wait_until(l.native(), *give_up);
    } else {
      wake->cv.wait(l.native());
    }
  }
}

void StartedCore::shutdown() {
  // The bridge's tasks are dropped where they stand (a poll still in flight,
  // or after a failed start the energy-server client's tasks).
  if (runtime) {
    runtime->stop();
    runtime->join();
  }
  talvik.reset();
  // Released on its own executor, the cluster client closes its connections
  // and its tasks end (the consumer's last offset commit goes out); the
  // threads end once nothing is left.
  fluvio.reset();
  bool cluster_done = true;
  if (cluster_runtime) cluster_done = cluster_runtime->wind_down(kClusterWindDown);
  runtime.reset();
  if (cluster_done) {
    cluster_runtime.reset();
  } else {
    // A client task is still suspended on a peer that never answered.
    // Destroying it would run its clean-up against a context in the middle
    // of its own destruction; the process ends next, so it is left as it is.
    BRISK_WARN(kInitTarget,
               "The cluster client did not end within {} ms of its release; its runtime is left "
               "as it stands",
               kClusterWindDown.count());
    (void)cluster_runtime.release();
  }
}

platform::Result<StartedCore, CoreInitError> core_init(
    const std::optional<std::string>& config_path, const std::optional<OverrideMap>& overrides,
    const platform::CancellationToken& token, const CoreInitOptions& options,
    const ConfigurationSources& sources) {
  auto loaded = load_configuration(config_path, overrides, sources);
  if (!loaded) return platform::unexpected(CoreInitError::configuration(loaded.error()));
  StartedCore core;
  core.wake = std::make_shared<StartedCore::Wake>();
  core.configuration = std::make_shared<const Configuration>(std::move(loaded).value());
  BRISK_INFO(kInitTarget, "Starting application with config: {}", core.configuration->debug());

  // A command is handed along a chain of tasks (consumer, command loop,
  // energy-server client, producer, connection), each resuming the next:
  // chained, the chain runs on the worker it reached instead of waking a new
  // one at every step. A handler that blocks holds back what it queued until
  // it returns: the longest such wait, a log record for a journal whose queue
  // is full, is one 500 ms wait per stall (the sink sends without waiting
  // while the journal stays stalled), and work from outside the runtime (the
  // cluster client, the D-Bus thread) still wakes an idle worker.
  auto runtime = start_runtime(options.workers, token, platform::Scheduling::Chained, core.wake);
  if (!runtime) return platform::unexpected(CoreInitError::runtime_creation(runtime.error()));
  core.runtime = std::move(runtime).value();
  BRISK_INFO(kInitTarget, "Asynchronous runtime created.");

  auto connecting = platform::as_optional(corvale_hems_rpc::connect_talvik(
      core.configuration->talvik_addr.to_string(), token, options.talvik_timings));
  std::optional<TalvikConnect> connected;  // block_on needs a default-constructible value
  try {
    connected = core.runtime->block_on(std::move(connecting));
  } catch (const platform::RuntimeFailed& e) {
    core.shutdown();
    return platform::unexpected(CoreInitError::runtime_creation(e.error()));
  }
  TalvikConnect talvik = std::move(*connected);
  if (auto failed = core.runtime->failure()) {
    // The connect ended because the runtime failed under it.
    core.shutdown();
    return platform::unexpected(CoreInitError::runtime_creation(*failed));
  }
  if (!talvik) {
    // Its connection and response parser tasks stop with the runtime.
    core.shutdown();
    return platform::unexpected(CoreInitError::talvik_connection(talvik.error()));
  }
  core.talvik.emplace(std::move(talvik).value());
  BRISK_INFO(kInitTarget, "Connected to Talvik.");

  // The cluster client gets an executor of its own, with its own threads.
  // Every publication and every fetched record is handed along a chain of
  // the cluster client's tasks (producer, partition task, connection
  // writer and dispatcher, consumer pump), each resuming the next: chained,
  // the chain runs on the worker it reached instead of waking the other one
  // at every step.
  auto cluster_runtime =
      start_runtime(options.cluster_workers, token, platform::Scheduling::Chained, core.wake);
  if (!cluster_runtime) {
    core.shutdown();
    return platform::unexpected(CoreInitError::runtime_creation(cluster_runtime.error()));
  }
  core.cluster_runtime = std::move(cluster_runtime).value();
  try {
    core.fluvio =
        options.connect_cluster(*core.cluster_runtime, core.configuration->fluvio_addr.to_string());
  } catch (const platform::RuntimeFailed& e) {
    core.shutdown();
    return platform::unexpected(CoreInitError::runtime_creation(e.error()));
  }
  BRISK_INFO(kInitTarget, "Connected to Fluvio.");
  return core;
}

}  // namespace brisk_core
