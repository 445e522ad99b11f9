#include "brisk_dbus/dbus_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "bus_address.hpp"
#include "bus_connection.hpp"
#include "platform/backoff.hpp"
#include "platform/log.hpp"

namespace brisk_dbus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::chrono::nanoseconds scaled_wait(platform::Duration delay, double scale) {
  auto wait = delay.to_chrono();
  if (scale == 1.0) return wait;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(double(wait.count()) * scale));
}

}  // namespace

asio::awaitable<void> dbus_service_task(brisk_bridge::FluvioOutboxSender outbox,
                                        platform::CancellationToken token,
                                        DbusServiceOptions options) {
  auto executor = co_await asio::this_coro::executor;
  platform::RetryLoop retry;  // never reset: a running service has no further attempts
  for (;;) {
    // Every attempt gets a fresh object with its own clone of the outbox
    // sender, and reads the bus address anew.
    auto connection = std::make_shared<BusConnection>(system_bus_address(),
                                                      ClaimingInterface{std::string(), outbox});
    auto started = co_await BusConnection::start(connection);
    if (started) {
      BRISK_INFO(kTarget, "DBus service started successfully");
      co_await token.wait();
      BRISK_INFO(kTarget, "Cancellation token received in DBus service. Exiting.");
      co_await BusConnection::shutdown(connection);
      BRISK_INFO(kTarget, "DBus service shutdown complete.");
      co_return;
    }
    connection.reset();
    BRISK_ERROR(kTarget, "Failed to start DBus service: {}", started.error().display());
    if (token.is_cancelled()) break;

    const auto next = retry.failed();
    // The delay as a 32-bit float in its shortest form: "2.317", or "2" for
    // a whole number of seconds.
    BRISK_WARN(kTarget, "Next connection attempt to dbus (number {}) in {} seconds...", next.number,
               next.delay.as_secs_f32());
    asio::steady_timer timer(executor, scaled_wait(next.delay, options.backoff_wait_scale));
    enum Won : std::size_t { kTimer, kCancelled };  // the race's sides, in order
    auto waited = co_await (timer.async_wait(asio::use_awaitable) || token.wait());
    if (waited.index() == kCancelled) break;
  }
  BRISK_INFO(kTarget, "Cancellation token received, exiting DBus loop.");
}

}  // namespace brisk_dbus
