#include "bus_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "brisk_dbus/dbus_service.hpp"
#include "introspection.hpp"
#include "platform/io_error.hpp"

namespace brisk_dbus {

namespace {

// RequestName flags and replies of the bus itself.
constexpr std::uint32_t kNameFlagDoNotQueue = 4;
constexpr std::uint32_t kNameReplyPrimaryOwner = 1;

// Error of a call that finds the outbox without a receiver.
constexpr const char* kErrorOutboxClosed = "org.veridane.Claiming1.Error.OutboxClosed";

std::string os_error_text(int negative_errno) {
  return platform::IoError::from_errno(-negative_errno).display();
}

// The cause of a failed bus call: the bus's own message when it sent one.
std::string call_error_text(const sd_bus_error& error, int r) {
  if (sd_bus_error_is_set(&error) && error.message != nullptr) return error.message;
  if (sd_bus_error_is_set(&error)) return error.name;
  return os_error_text(r);
}

int on_update_challenge(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // Never let an exception unwind through sd-bus.
  try {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    auto reply = update_challenge_call(*static_cast<ClaimingInterface*>(userdata), name);
    if (!reply) {
      return sd_bus_error_setf(error, kErrorOutboxClosed,
                               "Unable to forward the code challenge: %s",
                               reply.error().display().c_str());
    }
    return sd_bus_reply_method_return(m, "s", reply->c_str());
  } catch (const std::exception& e) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
  }
}

// Runs before sd-bus's own handling of messages to the object: answers
// Introspect with our document and leaves everything else to sd-bus (the
// method vtable, Peer and Properties).
int on_object_message(sd_bus_message* m, void*, sd_bus_error* error) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const char* member = sd_bus_message_get_member(m);
  const char* interface = sd_bus_message_get_interface(m);
  if (member == nullptr || std::string_view(member) != "Introspect") return 0;
  if (interface != nullptr &&
      std::string_view(interface) != "org.freedesktop.DBus.Introspectable") {
    return 0;
  }
  if (!sd_bus_message_has_signature(m, "")) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Introspect takes no arguments");
  }
  return sd_bus_reply_method_return(m, "s", claiming_object_xml().c_str());
}

// UNPRIVILEGED: who may call is the bus policy's decision (only root and the
// claiming group, see data/org.veridane.Claiming.conf); without the flag
// sd-bus would demand CAP_SYS_ADMIN of the caller and refuse the group.
const sd_bus_vtable kClaimingVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("UpdateChallenge", SD_BUS_ARGS("s", name), SD_BUS_RESULT("s", reply),
                            on_update_challenge, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

std::uint64_t monotonic_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
}

// sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds.
int poll_timeout_ms(std::uint64_t deadline_usec) {
  if (deadline_usec == UINT64_MAX) return -1;
  std::uint64_t now = monotonic_usec();
  if (deadline_usec <= now) return 0;
  std::uint64_t ms = (deadline_usec - now + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

BusConnection::BusConnection(std::string address, ClaimingInterface object)
    : address_(std::move(address)), object_(std::move(object)) {}

BusConnection::~BusConnection() {
  if (thread_.joinable()) {
    request_stop();
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

boost::asio::awaitable<platform::Result<void, StartError>> BusConnection::start(
    std::shared_ptr<BusConnection> self) {
  self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->stop_fd_ < 0) {
    co_return platform::unexpected(
        StartError{"cannot create the stop event", os_error_text(-errno)});
  }
  auto started = platform::oneshot<Started>();
  auto closed = platform::oneshot<bool>();
  self->closed_.emplace(std::move(closed.second));
  try {
    self->thread_ = std::thread(
        [conn = self.get(), s = std::move(started.first), c = std::move(closed.first)]() mutable {
          conn->run(std::move(s), std::move(c));
        });
  } catch (const std::system_error& e) {
    co_return platform::unexpected(StartError{"cannot start the bus thread", e.what()});
  }
  auto outcome = co_await started.second.recv();
  if (outcome && !*outcome) co_return platform::Result<void, StartError>{};
  self->thread_.join();
  if (!outcome) co_return platform::unexpected(StartError{"bus thread", "ended without a result"});
  co_return platform::unexpected(std::move(**outcome));
}

boost::asio::awaitable<void> BusConnection::shutdown(std::shared_ptr<BusConnection> self) {
  self->request_stop();
  (void)co_await self->closed_->recv();
  // The thread has closed the bus and is about to return.
  self->thread_.join();
}

void BusConnection::request_stop() {
  std::uint64_t one = 1;
  // Cannot fail short of a counter overflow, which one write never reaches.
  (void)!::write(stop_fd_, &one, sizeof one);
}

void BusConnection::run(platform::OneShotSender<Started> started,
                        platform::OneShotSender<bool> closed) {
  auto opened = open();
  if (!opened) {
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    (void)started.send(Started(std::move(opened.error())));
    return;
  }
  (void)started.send(Started());
  serve();
  bus_ = sd_bus_flush_close_unref(bus_);
  (void)closed.send(true);
}

platform::Result<void, StartError> BusConnection::open() {
  const std::string connect_step = "cannot connect to the bus at " + address_;
  int r = sd_bus_new(&bus_);
  if (r < 0) return platform::unexpected(StartError{connect_step, os_error_text(r)});
  if ((r = sd_bus_set_address(bus_, address_.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus_, 1)) < 0 || (r = sd_bus_start(bus_)) < 0) {
    return platform::unexpected(StartError{connect_step, os_error_text(r)});
  }

  // The object first, so that no call can reach the name before it is served.
  const std::string register_step = std::string("cannot register the object ") + kObjectPath;
  r = sd_bus_add_object_vtable(bus_, nullptr, kObjectPath, kInterface, kClaimingVtable, &object_);
  if (r >= 0) r = sd_bus_add_object(bus_, nullptr, kObjectPath, on_object_message, nullptr);
  if (r < 0) return platform::unexpected(StartError{register_step, os_error_text(r)});

  // Asked for without queueing, without replacing an owner and without
  // allowing a later replacement: another program cannot take the name over.
  // Called by hand rather than through sd_bus_request_name() to keep the
  // bus's own message (a policy refusal names the rule).
  const std::string name_step = std::string("cannot request the name ") + kBusName;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "RequestName", &error, &reply, "su", kBusName,
                         kNameFlagDoNotQueue);
  if (r < 0) {
    // Authentication and the bus's greeting happen in this first call, so
    // their failures land here too.
    std::string cause = call_error_text(error, r);
    sd_bus_error_free(&error);
    return platform::unexpected(StartError{name_step, cause});
  }
  std::uint32_t answer = 0;
  r = sd_bus_message_read(reply, "u", &answer);
  sd_bus_message_unref(reply);
  if (r < 0) return platform::unexpected(StartError{name_step, os_error_text(r)});
  if (answer != kNameReplyPrimaryOwner) {
    return platform::unexpected(StartError{name_step, "it is owned by another connection"});
  }
  return {};
}

void BusConnection::serve() {
  for (;;) {
    int r;
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    int events = r < 0 ? r : sd_bus_get_events(bus_);
    std::uint64_t deadline = UINT64_MAX;
    if (events >= 0 && sd_bus_get_timeout(bus_, &deadline) < 0) deadline = UINT64_MAX;
    if (events < 0) {
      // The connection is gone. The service does not notice a lost bus
      // beyond this: it stays quiet until it is stopped.
      wait_for_stop();
      return;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (n < 0 && errno != EINTR) {
      wait_for_stop();
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) return;
  }
}

void BusConnection::wait_for_stop() {
  pollfd fd{stop_fd_, POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace brisk_dbus
