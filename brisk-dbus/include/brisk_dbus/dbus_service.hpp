// The D-Bus claiming service: another program on the device hands the daemon
// a code challenge over the system bus; each call goes onto the outbox as a
// CodeChallenge event, which the command loop publishes.
//
// Threads: dbus_service_task runs on the bridge runtime; each connection it
// starts is served on a bus thread of its own (see bus_connection.hpp), which
// alone touches sd-bus and the claiming object and reaches the rest of the
// daemon only through the outbox.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "brisk_bridge/bridge.hpp"
#include "platform/async.hpp"

namespace brisk_dbus {

inline constexpr const char* kTarget = "brisk_dbus";
inline constexpr const char* kBusAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
inline constexpr const char* kDefaultBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr const char* kBusName = "org.veridane.Claiming";
inline constexpr const char* kObjectPath = "/org/veridane/Claiming";
inline constexpr const char* kInterface = "org.veridane.Claiming1";

struct DbusServiceOptions {
  // The wait after a failed start is the back-off delay times this scale.
  // The WARN line always names the delay itself; only tests shorten the wait.
  double backoff_wait_scale = 1.0;
};

// Serves the claiming object on the system bus until the token is cancelled,
// retrying failed starts after growing waits. Runs on the bridge runtime; the
// bus connection itself is served on a thread of its own, created here (so
// only ever in the daemon process, after the forks).
boost::asio::awaitable<void> dbus_service_task(brisk_bridge::FluvioOutboxSender outbox,
                                               platform::CancellationToken token,
                                               DbusServiceOptions options = {});

}  // namespace brisk_dbus
