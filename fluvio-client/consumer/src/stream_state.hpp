// What the pumps and the stream's user share: the partitions' buffered
// items. Every buffered item's bytes are charged to the budget, which the
// stream's connections share: the bytes go back to it when the user is
// done with the item.
//
// Threads: push() and end() come from the pumps, each on its own strand;
// pop(), give_back(), watch(), unwatch() and release() from the one task
// that takes items (release() from the stream's destructor); the rest from
// any thread. Every member takes the state's mutex itself, never across a
// suspension, and fires the waiting reader only after letting it go.
// `budget` is shared as it is; `stops` is written before the pumps start
// and only read after.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/transport/fetch_budget.hpp"
#include "platform/thread_annotations.hpp"
#include "platform/waiter.hpp"

namespace fluvio::consumer::detail {

using PumpItem = std::variant<codec::StreamFetchResponse, codec::ErrorCode>;

class StreamState {
 public:
  StreamState(std::size_t parts, std::shared_ptr<transport::FetchBudget> budget)
      : budget(std::move(budget)), parts_(parts) {}

  struct Buffered {
    PumpItem item;
    std::size_t bytes;
    // The response's next fetch offset: reported to the leader when the
    // user takes the response, not when it is buffered, so that a leader
    // that paces its stream runs at most one response ahead of the user.
    std::optional<std::int64_t> position;
  };
  // What pop() found.
  enum class Queue {
    Open,   // nothing now; more may come
    Ended,  // nothing now, nor ever: the partition has ended
  };

  // Buffers an item whose `bytes` are charged to the budget. False once the
  // stream has been released: the bytes are given back then.
  bool push(std::size_t index, PumpItem item, std::size_t bytes,
            std::optional<std::int64_t> position = std::nullopt) BRISK_EXCLUDES(mu_);
  // Nothing more comes for the partition. `fetch_ended`: because its fetch
  // stream ended, which the offset task learns once the user has taken
  // everything buffered before the end.
  void end(std::size_t index, bool fetch_ended = false) BRISK_EXCLUDES(mu_);

  // The next buffered item of a partition; its bytes stay charged until
  // give_back(). Without one, `queue` tells whether more may come, and
  // `fetch_ended` whether the partition ended with its fetch stream; the
  // partition is then unlisted, and its next push() or end() lists it as
  // newly ready.
  std::optional<Buffered> pop(std::size_t index, Queue& queue, bool* fetch_ended = nullptr)
      BRISK_EXCLUDES(mu_);
  // Moves the partitions that became ready (an item or the end) since the
  // last call into `into`, in the order they did, each once until pop()
  // finds it empty again. A taker with partitions at hand asks for more at
  // the cost of one atomic load while there are none, whatever the number
  // of partitions.
  void take_ready(std::vector<std::size_t>& into) BRISK_EXCLUDES(mu_);
  void give_back(std::size_t bytes) BRISK_EXCLUDES(mu_);

  // Ready for the user: an item, or the end of a partition that the user
  // has not seen yet (`seen_end[i]`), or the end of them all. Otherwise
  // `w` is registered, to be fired by the next push() or end().
  bool watch(const platform::WaiterPtr& w, const std::vector<bool>& seen_end) BRISK_EXCLUDES(mu_);
  void unwatch(const platform::WaiterPtr& w) BRISK_EXCLUDES(mu_);

  // Drops what is buffered and closes the budget: from now on the
  // connections read freely, so that an answer still awaited on them (the
  // final commit's) comes through, and what else comes is dropped.
  void release() BRISK_EXCLUDES(mu_);

  std::size_t buffered_bytes() const BRISK_EXCLUDES(mu_);
  bool is_released() const BRISK_EXCLUDES(mu_);

  const std::shared_ptr<transport::FetchBudget> budget;

  // One per pump: emitted on the pump's strand at release.
  struct Stop {
    boost::asio::any_io_executor strand;  // platform::strand_of
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  std::vector<Stop> stops;  // written before the pumps start, then only read

 private:
  struct Part {
    std::deque<Buffered> queue;
    bool ended = false;
    bool fetch_ended = false;
    // In ready_, or with the taker, which pops it until it finds it empty.
    bool listed = false;
  };
  void list(std::size_t index) BRISK_REQUIRES(mu_);

  mutable platform::Mutex mu_;
  std::vector<Part> parts_ BRISK_GUARDED_BY(mu_);
  std::size_t buffered_ BRISK_GUARDED_BY(mu_) = 0;
  bool released_ BRISK_GUARDED_BY(mu_) = false;
  platform::detail::WaiterList readers_ BRISK_GUARDED_BY(mu_);  // the stream's user
  std::vector<std::size_t> ready_ BRISK_GUARDED_BY(mu_);        // newly ready, for take_ready()
  std::atomic<bool> has_ready_{false};                          // ready_ is not empty
};

}  // namespace fluvio::consumer::detail
