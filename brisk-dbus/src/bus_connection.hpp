// One connection to the system bus serving the claiming object, run on a
// thread of its own. sd-bus objects are single-threaded: after start() hands
// the connection to that thread, nothing else touches it.
//
// Threads: start() and shutdown() are awaited on the bridge runtime; the
// connection's thread alone runs run(), open(), serve() and the method
// handlers. The two sides meet only through one-shot slots and the stop
// descriptor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "claiming_interface.hpp"
#include "platform/async.hpp"
#include "platform/debug.hpp"
#include "platform/result.hpp"

struct sd_bus;

namespace brisk_dbus {

// Why a start attempt failed: the step, and the cause as the system or the
// bus reported it.
struct StartError {
  std::string step;   // e.g. "cannot connect to the bus at unix:path=/run/dbus/system_bus_socket"
  std::string cause;  // e.g. "No such file or directory (os error 2)"
  std::string display() const { return step + ": " + cause; }
  // StartError { step: "...", cause: "..." }
  std::string debug() const {
    return platform::DebugStruct("StartError")
        .field("step", platform::debug_str(step))
        .field("cause", platform::debug_str(cause))
        .finish();
  }
};

class BusConnection {
 public:
  BusConnection(std::string address, ClaimingInterface object);
  // Stops and joins the thread if it still runs (the task was dropped).
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Starts the connection's thread, which connects, registers the object and
  // takes the well-known name, then serves the bus until shutdown(). Completes
  // with the outcome of the start; after a failure the thread has ended.
  static boost::asio::awaitable<platform::Result<void, StartError>> start(
      std::shared_ptr<BusConnection> self);

  // Asks the thread to close the connection; completes once sd-bus has
  // flushed and closed it and the thread has ended.
  static boost::asio::awaitable<void> shutdown(std::shared_ptr<BusConnection> self);

 private:
  using Started = std::optional<StartError>;  // nullopt: the service runs
  void run(platform::OneShotSender<Started> started, platform::OneShotSender<bool> closed);
  platform::Result<void, StartError> open();
  void serve();
  void wait_for_stop();
  void request_stop();

  std::string address_;
  ClaimingInterface object_;  // owned here, used by the thread only
  sd_bus* bus_ = nullptr;
  int stop_fd_ = -1;  // eventfd: the task's stop request to the thread
  std::thread thread_;
  std::optional<platform::OneShotReceiver<bool>> closed_;
};

}  // namespace brisk_dbus
