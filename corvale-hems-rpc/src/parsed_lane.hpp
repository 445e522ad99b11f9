// The lane from a connection's reader to the response parser, bounded in
// bytes: the reader parses the stream and the parser only dispatches, but a
// parser held up (by its DEBUG line of a large message, say) would otherwise
// let the reader run ahead with up to a queue's worth (100 passes) of parsed
// messages, some 90 MB of notifications of a megabyte each.
//
// Threads: the reader adds and waits on `freed` on the connection's strand;
// the parser releases from wherever it runs. The byte count is one atomic, so
// neither side locks.
#pragma once

#include <atomic>
#include <cstddef>

#include "corvale_hems_rpc/rpc/response_stream.hpp"
#include "platform/event.hpp"

namespace corvale_hems_rpc::detail {

// What may be parsed and not yet dispatched. A pass larger than this goes
// alone.
inline constexpr std::size_t kParsedLaneBytes = std::size_t{1} << 20;

class ParsedLane {
 public:
  explicit ParsedLane(std::size_t limit = kParsedLaneBytes) : limit_(limit) {}

  // Notified whenever the parser has dispatched a pass.
  platform::CountingEvent freed;

  bool has_room(std::size_t cost) const {
    const std::size_t now = bytes_.load(std::memory_order_acquire);
    return now == 0 || now + cost <= limit_;
  }
  void add(std::size_t cost) { bytes_.fetch_add(cost, std::memory_order_acq_rel); }
  void release(std::size_t cost) {
    bytes_.fetch_sub(cost, std::memory_order_acq_rel);
    freed.notify();
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> bytes_{0};
};

// A pass's messages, as waiting_cost counts them.
std::size_t pass_cost(const ParseResults& pass);

}  // namespace corvale_hems_rpc::detail
