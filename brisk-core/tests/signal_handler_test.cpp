// Signals are process-wide: each test registers before it sends anything, so
// a signal never meets its default action, and kill() to ourselves from this
// single thread is delivered before it returns.
#include "brisk_core/signal_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/log_capture.hpp"

namespace brisk_core {
namespace {

using platform::log::Level;

// Registration is finished when this returns. The caller owns the iterator and either reads it
// directly or moves it into a loop.
SignalIterator registered(const std::vector<int>& signals) {
  auto it = SignalIterator::register_signals(signals);
  EXPECT_TRUE(it) << it.error().display();
  return std::move(*it);
}

// Runs the loop on its own thread, as the daemon does, until it ends.
void run_loop(SignalIterator signals, platform::CancellationToken token, void (*while_running)()) {
  // The thread works on a copy of the token. The caller sees the cancellation on its own token
  // because copies share one state.
  std::thread thread(signal_thread_main, std::move(signals), token);
  while_running();
  // Blocks until the loop ends, so while_running must send a signal that ends it.
  thread.join();
}

TEST(SignalHandlerLoop, TermAndIntCancelTheToken) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto log = platform::log::CaptureSink::install();
    platform::CancellationToken token;
    // The arguments are evaluated on this thread before the new one starts, so the handlers are in
    // place before the kill() below, even if the loop has not begun to read.
    std::thread thread(signal_handler_loop, registered({SIGINT, SIGTERM}), token);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    // Joining first makes sure that the cancellation and the log record are complete before they
    // are checked.
    thread.join();
    EXPECT_TRUE(token.is_cancelled());
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, "brisk_core::signal_handler");
    EXPECT_EQ(records[0].message, "Received signal " + std::to_string(sig) + ", shutting down...");
  }
}

TEST(SignalHandlerLoop, SecondTermHasNoEffect) {
  platform::CancellationToken token;
  run_loop(registered({SIGINT, SIGTERM}), token, [] { ::kill(::getpid(), SIGTERM); });
  ASSERT_TRUE(token.is_cancelled());
  // The loop has ended and released its iterator; the signal stays caught.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // A null new action makes sigaction only report the current one. Had the default action been
  // restored, the second SIGTERM would already have ended the test process.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_DFL);
}

TEST(SignalHandlerLoop, SignalBeforeTheLoopStartsIsNotLost) {
  auto log = platform::log::CaptureSink::install();
  auto signals = registered({SIGINT, SIGTERM});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  platform::CancellationToken token;
  // Runs on the test's own thread: the signal recorded earlier lets it return. If that signal were
  // lost, the call would block and the test would hang instead of failing.
  signal_handler_loop(std::move(signals), token);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(log->contains(Level::Info, "Received signal 15, shutting down..."));
}

TEST(SignalHandlerLoop, OtherSignalsAreIgnored) {
  // Both arrive before the loop reads; they are yielded in number order.
  auto log = platform::log::CaptureSink::install();
  platform::CancellationToken token;
  auto signals = registered({SIGTERM, SIGUSR1});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  signal_handler_loop(std::move(signals), token);
  EXPECT_TRUE(token.is_cancelled());
  const auto records = log->records();
  // Sent as 15 then 10 but read as 10 then 15, so the ignored signal is logged first. In the other
  // order the loop would end at 15 and leave the second record out.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Trace);
  EXPECT_EQ(records[0].message, "Received unexpected signal 10, ignoring...");
  EXPECT_EQ(records[1].message, "Received signal 15, shutting down...");
}

// The order of the messages shows that the token is examined after an unexpected signal has been
// read. The SIGUSR1 is what brings the loop to that check.
TEST(SignalHandlerLoop, OtherSignalEndsTheLoopOnceCancelled) {
  auto log = platform::log::CaptureSink::install();
  platform::CancellationToken token;
  token.cancel();
  auto signals = registered({SIGTERM, SIGUSR1});
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  signal_handler_loop(std::move(signals), token);
  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{"Received unexpected signal 10, ignoring...",
                                      "Token is already cancelled. Exiting signal handler loop."}));
}

TEST(SignalIterator, EveryRegistrationReceivesTheSignal) {
  // The two registrations overlap on SIGINT only. Each keeps its own record, so reading SIGINT
  // from a does not use up the one held for b.
  auto a = registered({SIGINT});
  auto b = registered({SIGINT, SIGUSR2});
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(a.next(), SIGINT);
  EXPECT_EQ(b.next(), SIGINT);  // recorded signals come in number order
  EXPECT_EQ(b.next(), SIGUSR2);
}

TEST(SignalIterator, RegistrationFailureIsAnOsError) {
  auto log = platform::log::CaptureSink::install();
  // The system lets no process catch SIGKILL and answers with EINVAL, which is 22 on Linux.
  auto it = SignalIterator::register_signals({SIGKILL});
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().display(), "Invalid argument (os error 22)");
}

TEST(SignalIterator, RegisterSignalHandlerLogs) {
  auto log = platform::log::CaptureSink::install();
  auto it = register_signal_handler();
  ASSERT_TRUE(it);
  EXPECT_TRUE(log->contains(Level::Info, "Signal handler initialized."));
}

}  // namespace
}  // namespace brisk_core
