// The daemon's entry point: start-up in a fixed order on the main thread,
// with every outcome mapped to the process exit status.
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <variant>

#include "brisk_core/configuration.hpp"
#include "brisk_core/init.hpp"
#include "brisk_core/main_loop.hpp"
#include "brisk_core/signal_handler.hpp"
#include "brisk_daemon/cli.hpp"
#include "brisk_daemon/daemon.hpp"
#include "brisk_daemon/daemon_error.hpp"
#include "brisk_fluvio/fluvio_link.hpp"
#include "platform/cancellation.hpp"
#include "platform/journal.hpp"
#include "platform/log.hpp"

namespace {

using brisk_daemon::DaemonError;

constexpr const char* kTarget = "brisk_daemon";

// Success carries the exit status: 0, or the status of help, version or a
// usage error.
platform::Result<int, DaemonError> run(int argc, char** argv) {
  // One malloc arena for every thread. glibc gives threads arenas of their
  // own and reuses freed memory only within the arena it came from; the
  // bridge runtime's workers take turns at its chain of tasks, so the
  // energy-server client's parser moves from worker to worker, and a
  // notification flood's backlog, parsed on one worker and dropped or passed
  // on later, left each worker's arena resident at a backlog's size: the
  // flood's peak summed several backlogs. With one arena the freed messages
  // are reused wherever the next ones are parsed. The threads mostly take
  // turns rather than allocate side by side, so its lock costs little.
  (void)::mallopt(M_ARENA_MAX, 1);
  // A fixed mmap threshold: blocks from 256 KiB up (a large command's text,
  // a fetched batch) are mapped on their own and unmapped when freed. By
  // default glibc raises the threshold to the size of every mapped block
  // freed, up to 32 MiB, so after one burst of large commands their
  // successors stay in the heap, and what the heap once held stays resident.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Before any descriptor is opened: see ensure_standard_descriptors().
  if (auto fds = brisk_daemon::ensure_standard_descriptors(); !fds) {
    return platform::unexpected(DaemonError::io_error(fds.error()));
  }
  // Nothing has been logged and nothing forked yet, so a journal that is not
  // listening is reported on the terminal by the caller.
  auto journal = platform::JournalSink::open();
  if (!journal) return platform::unexpected(DaemonError::io_error(journal.error()));
  // The journal is the only sink, with no level filter; the sink writes on
  // the calling thread, so no thread exists before the forks below.
  platform::log::set_sink(*journal);

  auto parsed = brisk_daemon::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const auto* exit = std::get_if<brisk_daemon::CliExit>(&parsed)) return exit->status;
  const auto& args = std::get<brisk_daemon::CliArgs>(parsed);

  // The one token of the daemon, shared by every loop; it exists before the
  // process forks.
  const platform::CancellationToken cancellation_token;

  // A failed step is kept: the process goes on where it stands, and the
  // outcome is examined only once core initialisation has run.
  const auto daemonized = brisk_daemon::daemonize();

  std::optional<brisk_core::OverrideMap> overrides;
  if (auto map = brisk_daemon::cli_overrides(args); !map.empty()) overrides = std::move(map);

  brisk_core::CoreInitOptions options;
  options.connect_cluster = brisk_fluvio::connect_fluvio;
  auto core = brisk_core::core_init(args.config_path, overrides, cancellation_token, options);
  if (!core) {
    auto error = DaemonError::init_error(core.error());
    BRISK_ERROR(kTarget, "Failed to create daemon: {}", error.display());
    return platform::unexpected(std::move(error));
  }

  if (!daemonized) {
    BRISK_ERROR(kTarget, "Failed to start daemon: {}", daemonized.error().text());
    core->shutdown();
    return platform::unexpected(DaemonError::daemon_initialization_failed());
  }
  BRISK_INFO(kTarget, "Daemonized successfully!");

  auto signals = brisk_core::register_signal_handler();
  if (!signals) {
    // The daemon shuts down the orderly way, without running its tasks.
    BRISK_ERROR("brisk_core::brisk", "Failed to initialize signal handler: {}",
                signals.error().display());
    cancellation_token.cancel();
  } else {
    // A worker that fails (logged at ERROR where it happened) cancels the
    // token: the loops end the orderly way, and the daemon then ends with a
    // failure status.
    core->run_main_loop(cancellation_token, std::move(signals).value());
  }
  std::optional<platform::IoError> failed = core->failure();
  // A poll still in flight is dropped with the runtime.
  core->shutdown();
  core->configuration.reset();

  BRISK_INFO("brisk_daemon::daemon", "Daemon shutdown complete.");
  BRISK_INFO(kTarget, "Shutdown finished!");
  if (failed) return platform::unexpected(DaemonError::io_error(*failed));
  return 0;
}

}  // namespace

// Every failure the daemon expects comes back as an error; an exception that
// still gets here is a programming error, and std::terminate (with its core
// dump) is the right end for it.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  auto result = run(argc, argv);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
    return 1;
  }
  return *result;
}
