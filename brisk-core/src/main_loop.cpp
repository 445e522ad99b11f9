#include "brisk_core/main_loop.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>
#include <system_error>

#include "brisk_core/command_loop.hpp"
#include "brisk_core/periodic_data.hpp"
#include "brisk_core/talvik.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"
#include "platform/thread.hpp"

namespace brisk_core {

namespace asio = boost::asio;
using brisk_bridge::make_fluvio_outbox;
using brisk_bridge::make_talvik_requests;

namespace {

constexpr const char* kMainLoopTarget = "brisk_core::brisk";

// The main loop's own wait for SIGINT, beside the signal thread's (the signal
// facility hands every registered signal to each of its iterators). When it
// cannot be set up, it counts as one interrupt and is not armed again, so
// that the loop does not spin on a wait that fails at once.
class InterruptWait {
 public:
  explicit InterruptWait(const asio::any_io_executor& ex) {
    auto registered = SignalIterator::register_signals({SIGINT});
    if (!registered) return;
    const int fd = ::dup(registered->fd());
    if (fd < 0) return;
    signals_.emplace(std::move(registered).value());
    readable_.emplace(ex, fd);
  }

  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(InterruptWait& w) : w_(&w) {}
    std::optional<value_type> try_take() {
      if (!w_->signals_) {
        if (w_->failure_reported_) return std::nullopt;
        w_->failure_reported_ = true;
        return value_type{};
      }
      if (w_->signals_->try_next()) return value_type{};
      return std::nullopt;
    }
    bool watch(const platform::WaiterPtr& w, const asio::any_io_executor&) {
      if (!w_->readable_) return false;  // not armed again after a failed set-up
      w_->readable_->async_wait(asio::posix::stream_descriptor::wait_read,
                                [w](boost::system::error_code) { w->fire(); });
      return false;
    }
    void unwatch(const platform::WaiterPtr&) {
      if (w_->readable_) w_->readable_->cancel();
    }

   private:
    InterruptWait* w_;
  };
  Branch select_branch() { return Branch(*this); }

 private:
  std::optional<SignalIterator> signals_;
  std::optional<asio::posix::stream_descriptor> readable_;
  bool failure_reported_ = false;
};

}  // namespace

asio::awaitable<void> main_loop(std::shared_ptr<brisk_fluvio::ClusterLink> fluvio,
                                corvale_hems_rpc::TalvikClient talvik,
                                std::shared_ptr<const Configuration> configuration,
                                platform::CancellationToken token, SignalIterator signals,
                                MainLoopTimings timings) {
  BRISK_WARN(kMainLoopTarget, "Topic args are unused: {}",
             platform::debug_list(configuration->fluvio_topic_names,
                                  [](const std::string& s) { return platform::debug_str(s); }));

  auto ex = co_await asio::this_coro::executor;
  platform::TaskTracker spawned_tasks;
  auto [requests_tx, requests_rx] = make_talvik_requests();
  auto [outbox_tx, outbox_rx] = make_fluvio_outbox();

  spawned_tasks.spawn(ex, periodic_timer_task(configuration->poll_interval, token, outbox_tx,
                                              requests_tx, timings.poll_unit));
  BRISK_INFO(kMainLoopTarget, "listening to periodic task spawned");
  spawned_tasks.spawn(ex, brisk_dbus::dbus_service_task(outbox_tx, token, timings.dbus));
  spawned_tasks.spawn(ex, fluvio_command_loop(std::move(fluvio), configuration->serial_number,
                                              requests_tx, std::move(outbox_rx), token));
  BRISK_INFO(kMainLoopTarget, "listening to fluvio task spawned");
  spawned_tasks.spawn(ex, talvik_loop(std::move(talvik), std::move(requests_rx), outbox_tx, token));
  BRISK_INFO(kMainLoopTarget, "listening to talvik notifications task spawned");

  try {
    // A std::thread would get the process's stack limit (8 MiB as a rule);
    // this one needs no more than a thread's default.
    auto body = [signals = std::make_shared<SignalIterator>(std::move(signals)), token]() mutable {
      signal_thread_main(std::move(*signals), token);
    };
    platform::spawn_detached(std::move(body));
  } catch (const std::system_error& e) {
    // Without the signal thread SIGTERM could not end the daemon, so it ends
    // now, the orderly way.
    BRISK_ERROR(kMainLoopTarget, "Failed to start the signal thread: {}", e.what());
    token.cancel();
  }
  BRISK_INFO(kMainLoopTarget, "All tasks spawned successfully");
  spawned_tasks.close();

  InterruptWait interrupt(ex);
  for (;;) {
    enum Won : std::size_t { kInterrupt, kTasksDone };  // the select's branches, in order
    auto r = co_await platform::select(interrupt, spawned_tasks);
    if (r.index() == kTasksDone) {
      BRISK_INFO(kMainLoopTarget, "All tasks finished. Exiting.");
      break;
    }
    BRISK_INFO(kMainLoopTarget, "Ctrl-C received. Exiting.");
    token.cancel();
  }

  BRISK_INFO(kMainLoopTarget, "Exiting main loop after another 2 seconds...");
  asio::steady_timer pause(ex, timings.final_pause);
  co_await pause.async_wait(asio::use_awaitable);
}

}  // namespace brisk_core
