#include "brisk_core/signal_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/log.hpp"
#include "platform/thread_annotations.hpp"

namespace brisk_core {

namespace {

constexpr const char* kSignalHandlerTarget = "brisk_core::signal_handler";

// One slot per live iterator. The handler reads the slots in signal context,
// so everything it touches is a lock-free atomic, and a slot's pipe is closed
// only after no handler can still be writing to it (see release()).
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<int> write_fd{-1};
  std::atomic<std::uint64_t> interest{0};  // bit (n - 1) for signal n
  std::atomic<std::uint64_t> pending{0};
  std::atomic<int> in_handler{0};
};

constexpr int kSlots = 8;
Slot g_slots[kSlots];

platform::Mutex g_install_mutex;  // registration only, never in the handler
std::uint64_t g_installed BRISK_GUARDED_BY(g_install_mutex) = 0;

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

extern "C" void on_signal(int signal) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots) {
    slot.in_handler.fetch_add(1);
    const int fd = slot.write_fd.load();
    if (fd >= 0 && (slot.interest.load() & bit(signal))) {
      slot.pending.fetch_or(bit(signal));
      // A full pipe already wakes the reader; the pending bit is what counts.
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    slot.in_handler.fetch_sub(1);
  }
  errno = saved_errno;
}

platform::Unexpected<platform::IoError> os_error(int e) {
  return platform::unexpected(platform::IoError::from_errno(e));
}

}  // namespace

platform::Result<SignalIterator, platform::IoError> SignalIterator::register_signals(
    const std::vector<int>& signals) {
  std::uint64_t interest = 0;
  for (int s : signals) {
    if (s < 1 || s > 64) return os_error(EINVAL);
    interest |= bit(s);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  // The handler must never block; the reader does.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return os_error(e);
  }

  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    bool expected = false;
    if (g_slots[i].claimed.compare_exchange_strong(expected, true)) slot = i;
  }
  if (slot < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return os_error(EMFILE);
  }
  Slot& s = g_slots[slot];
  s.pending.store(0);
  s.interest.store(interest);
  s.write_fd.store(fds[1]);
  SignalIterator it(slot, fds[0]);

  // The slot is live before any handler goes in, so a signal arriving right
  // after installation is already recorded.
  platform::LockGuard lock(g_install_mutex);
  for (int sig : signals) {
    if (g_installed & bit(sig)) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) != 0) return os_error(errno);  // `it` releases the slot
    g_installed |= bit(sig);
  }
  return it;
}

SignalIterator::SignalIterator(SignalIterator&& other) noexcept
    : slot_(other.slot_), read_fd_(other.read_fd_), ready_(std::move(other.ready_)) {
  other.slot_ = -1;
  other.read_fd_ = -1;
}

SignalIterator& SignalIterator::operator=(SignalIterator&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    read_fd_ = other.read_fd_;
    ready_ = std::move(other.ready_);
    other.slot_ = -1;
    other.read_fd_ = -1;
  }
  return *this;
}

SignalIterator::~SignalIterator() { release(); }

void SignalIterator::release() {
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  const int write_fd = s.write_fd.exchange(-1);
  // A handler that read the old descriptor is counted in in_handler; once the
  // count is zero none can still write to it, so closing it is safe.
  while (s.in_handler.load() != 0) sched_yield();
  s.interest.store(0);
  s.pending.store(0);
  ::close(write_fd);
  ::close(read_fd_);
  s.claimed.store(false);
  slot_ = -1;
  read_fd_ = -1;
}

std::optional<int> SignalIterator::next() {
  if (slot_ < 0) return std::nullopt;
  Slot& s = g_slots[slot_];
  for (;;) {
    if (!ready_.empty()) {
      const int signal = ready_.front();
      ready_.pop_front();
      return signal;
    }
    // The bit is set before the byte is written, so checking the bits first
    // means a byte is never awaited for a signal already recorded.
    if (const std::uint64_t pending = s.pending.exchange(0); pending != 0) {
      for (int sig = 1; sig <= 64; ++sig) {
        if (pending & bit(sig)) ready_.push_back(sig);
      }
      continue;
    }
    char buf[64];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return std::nullopt;
  }
}

std::optional<int> SignalIterator::try_next() {
  if (slot_ < 0) return std::nullopt;
  // The bytes go first: each byte was written after its signal's bit was
  // set, so every signal behind a drained byte is in the bits read next.
  pollfd p{read_fd_, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    char buf[64];
    if (::read(read_fd_, buf, sizeof buf) <= 0) break;
  }
  if (const std::uint64_t pending = g_slots[slot_].pending.exchange(0); pending != 0) {
    for (int sig = 1; sig <= 64; ++sig) {
      if (pending & bit(sig)) ready_.push_back(sig);
    }
  }
  if (ready_.empty()) return std::nullopt;
  const int signal = ready_.front();
  ready_.pop_front();
  return signal;
}

platform::Result<SignalIterator, platform::IoError> register_signal_handler() {
  auto signals = SignalIterator::register_signals({SIGINT, SIGTERM});
  if (!signals) {
    BRISK_ERROR(kSignalHandlerTarget, "Failed to create signal handler: {}",
                signals.error().display());
    return signals;
  }
  BRISK_INFO(kSignalHandlerTarget, "Signal handler initialized.");
  return signals;
}

void signal_handler_loop(SignalIterator signals, const platform::CancellationToken& token) {
  while (const std::optional<int> signal = signals.next()) {
    if (*signal == SIGINT || *signal == SIGTERM) {
      BRISK_INFO(kSignalHandlerTarget, "Received signal {}, shutting down...", *signal);
      token.cancel();
      return;
    }
    BRISK_TRACE(kSignalHandlerTarget, "Received unexpected signal {}, ignoring...", *signal);
    if (token.is_cancelled()) {
      BRISK_INFO(kSignalHandlerTarget, "Token is already cancelled. Exiting signal handler loop.");
      return;
    }
  }
}

void signal_thread_main(SignalIterator signals, const platform::CancellationToken& token) {
  signal_handler_loop(std::move(signals), token);
}

}  // namespace brisk_core
