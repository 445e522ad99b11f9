// Logs a fixed set of records through the journal sink, as the daemon does,
// and prints "<case> <CODE_LINE>" for each so that a test can match them up
// with what the journal received.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "platform/journal.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;
using platform::log::Fields;
using platform::log::Level;
using platform::log::Span;

const char* const kTarget = "brisk_core::probe";

std::string this_thread_id() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// Logs inside its spans before and after resuming on the thread of `other`.
asio::awaitable<void> hop(Span parent, asio::io_context& other) {
  auto span = parent.child("hop", Level::Debug, {{"step", "hop"}});
  std::string before = this_thread_id();
  // The completion runs on `other`'s thread and the coroutine resumes there.
  auto on_other = asio::bind_executor(other.get_executor(), asio::use_awaitable);
  co_await asio::post(other.get_executor(), on_other);
  std::string after = this_thread_id();
  Fields fields{{"case", "hop"}, {"hopped", before != after ? "yes" : "no"}};
  BRISK_INFO_SF(span, kTarget, fields, "probe after hop");
}

// Two of these run interleaved on one thread, each in its own span.
asio::awaitable<void> interleaved(std::string op) {
  auto span = Span().child("op_" + op, Level::Info, {{"op", op}});
  for (int i = 0; i < 3; ++i) {
    BRISK_DEBUG_SF(span, kTarget, (Fields{{"case", "interleaved"}}), "probe interleaved {} {}", op,
                   i);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void log_in_spans() {
  auto outer = Span().child("outer", Level::Info, {{"conn", "1"}, {"shared", "outer"}});
  auto inner = outer.child("inner", Level::Trace, {{"shared", "inner"}, {"req", "7"}});
  BRISK_INFO_SF(inner, kTarget, (Fields{{"case", "spans"}, {"req", "own"}}), "probe nested spans");

  asio::io_context first, second;
  auto guard = asio::make_work_guard(second);
  std::thread second_thread([&] { second.run(); });
  auto connection = Span().child("connection", Level::Info, {{"conn", "2"}});
  asio::co_spawn(first, hop(connection, second), [&](const std::exception_ptr&) { guard.reset(); });
  first.run();
  second_thread.join();

  asio::io_context one;
  asio::co_spawn(one, interleaved("a"), asio::detached);
  asio::co_spawn(one, interleaved("b"), asio::detached);
  one.run();
}

int probe() {
  auto sink = platform::JournalSink::open();
  if (!sink) {
    std::fprintf(stderr, "Error: %s\n", sink.error().debug().c_str());
    return 1;
  }
  platform::log::set_sink(*sink);
  const char* target = kTarget;

  // One line per record: the printed __LINE__ is then the record's CODE_LINE.
  // clang-format off
  BRISK_ERROR_F(target, (Fields{{"case", "level"}}), "probe error"); std::printf("error %d\n", __LINE__);
  BRISK_WARN_F(target, (Fields{{"case", "level"}}), "probe warn"); std::printf("warn %d\n", __LINE__);
  BRISK_INFO_F(target, (Fields{{"case", "level"}}), "probe info"); std::printf("info %d\n", __LINE__);
  BRISK_DEBUG_F(target, (Fields{{"case", "level"}}), "probe debug"); std::printf("debug %d\n", __LINE__);
  BRISK_TRACE_F(target, (Fields{{"case", "level"}}), "probe trace"); std::printf("trace %d\n", __LINE__);
  BRISK_INFO_F(target, (Fields{{"case", "names"}, {"topic", "corvale-hems-event"}, {"spu.id", "5"}}), "probe names"); std::printf("names %d\n", __LINE__);
  // Outside text with line feeds, trying to start fields of its own.
  BRISK_WARN_F(target, (Fields{{"case", "inject"}, {"reply", "ok\nFCASE=forged\nPRIORITY=0"}}), "first line\nPRIORITY=0\nINJECTED=yes"); std::printf("inject %d\n", __LINE__);
  // Larger than the sink's send buffer: goes as a memfd.
  BRISK_INFO_F(target, (Fields{{"case", "big"}}), "{}", std::string(std::size_t{2} * platform::JournalSink::kSendBuffer, 'x') + "end"); std::printf("big %d\n", __LINE__);
  // clang-format on
  log_in_spans();
  return 0;
}

// An exception out of the probe ends it with its text on stderr, which the
// test shows, and exit 1, instead of leaving main through std::terminate.
int main() {
  try {
    return probe();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown exception\n");
  }
  return 1;
}
