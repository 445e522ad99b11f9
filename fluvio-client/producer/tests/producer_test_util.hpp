// Shared by the producer tests: running a coroutine with a hang guard, and
// records of an exact encoded size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "fluvio/codec/record.hpp"
#include "platform/runtime.hpp"
#include "testing/run_to_end.hpp"

namespace producer_test {

using testbed::run;

inline fluvio::codec::Record record_of(const std::string& value) {
  fluvio::codec::Record r;
  r.value = fluvio::codec::RecordBytes::from(value);
  return r;
}

// A record whose encoded size (length prefix included) is exactly `size`
// as the first record of a fresh batch (deltas 0).
inline fluvio::codec::Record record_of_size(std::size_t size) {
  std::size_t len = size > 16 ? size - 16 : 0;
  for (;; ++len) {
    auto r = record_of(std::string(len, 'v'));
    const auto s = fluvio::codec::record_write_size(r);
    if (s == size) return r;
    if (s > size) {
      std::fprintf(stderr, "no record of size %zu\n", size);
      std::abort();
    }
  }
}

}  // namespace producer_test
