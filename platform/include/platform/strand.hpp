// strand_of(): a strand over an executor, as an any_io_executor.
//
//   auto strand = platform::strand_of(ex);   // ex: any any_io_executor
//   asio::co_spawn(strand, task(), on_end);  // task's handlers run one at a time
//
// The result is a strand like any other: what is dispatched or posted
// through it never runs concurrently with anything else on it, and what is
// posted runs in the order it was posted.
//
// Why not asio::make_strand(ex): a strand over the type-erased executor is
// bigger than an any_io_executor's small buffer, so every copy of it that
// Asio makes (at each I/O operation, wake-up and post of a coroutine running
// on it) allocates. When `ex` is an io_context's own executor, the strand is
// built over that executor type instead: that strand fits in the buffer and
// is copied without allocating. Any other executor (another strand, a
// thread pool, one with other properties) gets the plain strand over `ex`.
//
// Threads: strand_of() may be called from any thread; it only builds the
// strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace platform {

inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace platform
