// Signals as readable events: the handler only records which signal arrived
// and writes one byte to a self-pipe; a SignalIterator blocks on that pipe on
// an ordinary thread, where logging and cancelling are safe.
//
// Handlers are process-wide and stay installed for the rest of the process's
// life once a signal is registered: a signal that arrives when no iterator
// wants it is caught and dropped, never given its default action again.
// Several iterators may register the same signal; each receives it.
//
// Threads: the handler runs in signal context on whatever thread the kernel
// picks, and touches only atomics and the pipe. register_signals() may be
// called from any thread (installation is serialised under a lock that the
// handler never takes). A SignalIterator is used by one thread at a time,
// the signal thread once it is moved there; releasing it waits out any
// handler still writing to its pipe.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace brisk_core {

class SignalIterator {
 public:
  // Catches every signal of `signals` from now on for this iterator.
  static platform::Result<SignalIterator, platform::IoError> register_signals(
      const std::vector<int>& signals);

  SignalIterator(SignalIterator&& other) noexcept;
  SignalIterator& operator=(SignalIterator&& other) noexcept;
  SignalIterator(const SignalIterator&) = delete;
  SignalIterator& operator=(const SignalIterator&) = delete;
  ~SignalIterator();

  // Blocks until a registered signal has arrived and yields it; signals that
  // arrived before the call (even before any thread read) are not lost, and
  // each recorded signal number is yielded once. nullopt: the pipe can no
  // longer be read, and the iterator has ended.
  std::optional<int> next();

  // The same without blocking, for a reader that waits on fd() being
  // readable itself: nullopt when no signal is waiting.
  std::optional<int> try_next();
  // Readable whenever a signal may be waiting.
  int fd() const { return read_fd_; }

 private:
  SignalIterator(int slot, int read_fd) : slot_(slot), read_fd_(read_fd) {}
  void release();

  int slot_ = -1;
  int read_fd_ = -1;
  std::deque<int> ready_;
};

// Registers SIGINT and SIGTERM and logs the outcome ("Signal handler
// initialized." or "Failed to create signal handler: ...").
platform::Result<SignalIterator, platform::IoError> register_signal_handler();

// Cancels the token on the first SIGINT or SIGTERM and ends; runs on the
// signal thread, outside the runtime.
void signal_handler_loop(SignalIterator signals, const platform::CancellationToken& token);

// The body of the signal thread.
void signal_thread_main(SignalIterator signals, const platform::CancellationToken& token);

}  // namespace brisk_core
