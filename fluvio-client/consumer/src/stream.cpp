#include "fluvio/consumer/stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <mutex>

#include "fluvio/codec/codec.hpp"
#include "fluvio/compression/batch_records.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"
#include "saturating.hpp"

namespace fluvio::consumer {

namespace asio = boost::asio;
using platform::log::Fields;

namespace {

using detail::sat_add;

// What an item costs beyond the bytes it holds: the item's own slot and the
// response's fixed fields.
constexpr std::size_t kItemOverhead = 128;

using RawBatch = codec::Batch<codec::RawRecords>;

// What a decoded response holds: the frame it was decoded from (its record
// bytes are slices of it), in a block at most an eighth larger, and what
// the decoder made beside it. The batch list is trimmed to its size first.
std::size_t decoded_cost(codec::StreamFetchResponse& r, std::size_t frame_bytes) {
  auto& batches = r.partition.records.batches;
  if (batches.capacity() > batches.size()) batches.shrink_to_fit();
  std::size_t n = kItemOverhead + frame_bytes + frame_bytes / 8 + r.topic.capacity() +
                  batches.size() * sizeof(RawBatch);
  if (const auto& aborted = r.partition.aborted)
    n += aborted->capacity() * sizeof(codec::AbortedTransaction);
  return n;
}

// Logs what escapes a task; it goes no further.
void log_task_end(std::exception_ptr e, const char* task) {
  if (e)
    platform::log_escaped(e, kConsumerTarget, fmt::format("{} failed", task), {},
                          platform::OnAbort::Quiet);
}

}  // namespace

std::size_t fetch_frame_cost(std::size_t frame_bytes) {
  // Each batch takes at least its preamble on the wire and a RawBatch once
  // decoded; every other field takes no more decoded than on the wire; the
  // frame's block is at most an eighth larger than the frame.
  const std::size_t batches = frame_bytes / codec::kBatchPreambleSize + 1;
  // A frame's count is below 2^31: nothing here can overflow.
  return frame_bytes + frame_bytes / 8 + kItemOverhead + batches * sizeof(RawBatch);
}

std::shared_ptr<transport::FetchBudget> make_fetch_budget(std::size_t limit) {
  return std::make_shared<transport::FetchBudget>(limit, &fetch_frame_cost);
}

std::optional<std::int64_t> next_fetch_offset(const codec::StreamFetchResponse& response) {
  const auto& p = response.partition;
  if (p.next_filter_offset > 0) return p.next_filter_offset;
  if (p.records.batches.empty()) return std::nullopt;
  const auto& last = p.records.batches.back();
  if (last.header.last_offset_delta < 0) return last.base_offset;
  return sat_add(sat_add(last.base_offset, last.header.last_offset_delta), 1);
}

namespace detail {

using PumpItem = std::variant<codec::StreamFetchResponse, codec::ErrorCode>;

// What the pumps and the stream's user share: the partitions' buffered
// items, under one mutex never held across a suspension. Every buffered
// item's bytes are charged to the budget, which the stream's connections
// share: the bytes go back to it when the user is done with the item.
struct StreamState {
  StreamState(std::size_t parts, std::shared_ptr<transport::FetchBudget> budget)
      : parts(parts), budget(std::move(budget)) {}

  struct Buffered {
    PumpItem item;
    std::size_t bytes;
  };
  struct Part {
    std::deque<Buffered> queue;
    bool ended = false;
  };

  // Buffers an item whose `bytes` are charged to the budget. False once the
  // stream has been released: the bytes are given back then.
  bool push(std::size_t index, PumpItem item, std::size_t bytes) {
    std::unique_lock lk(mu);
    if (released) {
      lk.unlock();
      budget->release(bytes);
      return false;
    }
    parts[index].queue.push_back({std::move(item), bytes});
    buffered += bytes;
    auto ws = readers.take();
    lk.unlock();
    platform::detail::WaiterList::fire_all(ws);
    return true;
  }

  void end(std::size_t index) {
    std::unique_lock lk(mu);
    parts[index].ended = true;
    auto ws = readers.take();
    lk.unlock();
    platform::detail::WaiterList::fire_all(ws);
  }

  // The next buffered item of a partition; its bytes stay charged until
  // give_back(). `ended` tells whether nothing more will ever come.
  std::optional<Buffered> pop(std::size_t index, bool& ended) {
    std::lock_guard lk(mu);
    auto& p = parts[index];
    if (p.queue.empty()) {
      ended = p.ended;
      return std::nullopt;
    }
    Buffered b = std::move(p.queue.front());
    p.queue.pop_front();
    ended = false;
    return b;
  }

  void give_back(std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lk(mu);
      buffered -= std::min(bytes, buffered);
    }
    budget->release(bytes);
  }

  // Ready for the user: an item, or the end of a partition that the user
  // has not seen yet (`seen_end[i]`), or the end of them all.
  bool watch(const platform::WaiterPtr& w, const std::vector<bool>& seen_end) {
    std::lock_guard lk(mu);
    bool all_seen = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].queue.empty() || (parts[i].ended && !seen_end[i])) return true;
      all_seen = all_seen && seen_end[i];
    }
    if (all_seen) return true;
    readers.add(w);
    return false;
  }
  void unwatch(const platform::WaiterPtr& w) {
    std::lock_guard lk(mu);
    readers.remove(w);
  }

  // Drops what is buffered and closes the budget: from now on the
  // connections read freely, so that an answer still awaited on them (the
  // final commit's) comes through, and what else comes is dropped.
  void release() {
    std::vector<Part> gone;
    std::size_t bytes = 0;
    {
      std::lock_guard lk(mu);
      released = true;
      for (auto& p : parts) gone.push_back(Part{std::move(p.queue), p.ended});
      bytes = std::exchange(buffered, 0);
    }
    budget->release(bytes);
    budget->close();
  }

  std::size_t buffered_bytes() const {
    std::lock_guard lk(mu);
    return buffered;
  }
  bool is_released() const {
    std::lock_guard lk(mu);
    return released;
  }

  mutable std::mutex mu;
  std::vector<Part> parts;
  const std::shared_ptr<transport::FetchBudget> budget;
  std::size_t buffered = 0;
  bool released = false;
  platform::detail::WaiterList readers;  // the stream's user

  // One per pump: emitted on the pump's strand at release.
  struct Stop {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::vector<Stop> stops;  // written before the pumps start, then only read
};

}  // namespace detail

namespace {

using detail::StreamState;

struct PumpArgs {
  std::size_t index;
  std::uint32_t partition;
  std::optional<std::int64_t> stop_at_end;
  // The fetch stream's own connection, when it has one: open while the
  // pump runs, and let go after the stream.
  std::shared_ptr<transport::MultiplexerSocket> connection;
  FetchStream stream;
  transport::RequestSocket socket;
  OffsetSender sender;
  OffsetReceiver receiver;
  std::shared_ptr<PositionReports> positions;
};

std::string some_or_none(const std::optional<std::int64_t>& v) {
  return platform::debug_opt(v, [](std::int64_t n) { return std::to_string(n); });
}

// The records a response accounts for in the stop-at-end count.
std::int64_t response_records(const codec::StreamFetchResponse& r) {
  std::int64_t n = 0;
  for (const auto& b : r.partition.records.batches) {
    const std::int64_t delta = b.header.last_offset_delta;
    n = sat_add(n, delta < 0 ? 0 : delta + 1);
  }
  return n;
}

// Charges `bytes` for an item the pump is about to buffer. A frame read
// under this stream's budget was charged before it was read, at least what
// it costs decoded: the item keeps that charge, less the excess. A frame
// read otherwise (a connection without the budget) is charged here,
// waiting for room while the pump holds it. False: the pump is stopping.
asio::awaitable<bool> charge_item(StreamState& state, std::optional<transport::FetchCharge> frame,
                                  std::size_t bytes) {
  std::size_t have = 0;
  if (frame && frame->budget() == state.budget) have = frame->take();
  frame.reset();  // another budget's charge goes back to it
  if (have > bytes) {
    state.budget->release(have - bytes);
  } else if (have < bytes) {
    auto taking = state.budget->acquire(bytes - have);
    if (!co_await std::move(taking)) {
      state.budget->release(have);
      co_return false;
    }
  }
  co_return true;
}

// The partition stream of one partition, with the stop-at-end limit, feeding
// the shared buffer instead of waiting to be polled.
asio::awaitable<void> pump(std::shared_ptr<StreamState> state, PumpArgs a, asio::any_io_executor ex,
                           platform::TaskTracker tasks) {
  struct EndMark {  // however the pump ends, the stream's user learns it
    StreamState* s;
    std::size_t i;
    ~EndMark() { s->end(i); }
  } end_mark{state.get(), a.index};

  std::optional<std::int64_t> remaining = a.stop_at_end;
  auto limited = [&] { return remaining && *remaining <= 0; };
  // Called only while some remain: it stops at 0.
  auto count_down = [&](const codec::StreamFetchResponse& r) {
    if (remaining) *remaining -= std::min(*remaining, response_records(r));
  };

  // Looked at on the pump's strand right before each wait for the fetch
  // stream: a release after the look emits its stop once the wait has begun.
  // The connection reads a response off the socket only when the budget
  // has room for it, so the pump takes every response as it comes.
  if (limited() || state->is_released()) co_return;
  auto first_next = a.stream.next();
  auto first = co_await std::move(first_next);
  if (!first || !*first) {
    BRISK_INFO(kConsumerTarget, "stream ended");
    co_return;
  }
  codec::StreamFetchResponse response = std::move(**first);
  // Charged before the position is reported: a response that waits for
  // room is not reported as taken.
  std::size_t cost = decoded_cost(response, a.stream.last_body_size());
  {
    auto charging = charge_item(*state, a.stream.take_charge(), cost);
    if (!co_await std::move(charging)) co_return;
  }
  const std::uint32_t stream_id = response.stream_id;
  const auto last_offset = next_fetch_offset(response);
  BRISK_TRACE(kConsumerTarget, "first stream response: {}", codec::debug_string(response));
  BRISK_DEBUG_F(kConsumerTarget,
                (Fields{{"stream_id", std::to_string(stream_id)},
                        {"last_offset", some_or_none(last_offset)}}),
                "first stream response");

  tasks.spawn(
      ex, offset_update_task(std::move(a.socket), std::move(a.receiver), stream_id, a.positions));

  if (last_offset) {
    BRISK_DEBUG_F(kConsumerTarget, (Fields{{"last_offset", std::to_string(*last_offset)}}),
                  "notify new last offset");
    // The one notification that waits for room; a closed channel drops it.
    if (a.positions->offer(*last_offset)) {
      auto sending = a.sender.send(LastOffset{*last_offset});
      if (!co_await std::move(sending)) a.positions->withdraw();
    }
  }
  count_down(response);
  if (!state->push(a.index, std::move(response), cost)) co_return;

  const std::string sid = std::to_string(stream_id);
  for (;;) {
    if (limited() || state->is_released()) co_return;
    auto next = a.stream.next();
    auto item = co_await std::move(next);
    if (!item) {
      (void)a.sender.try_send(FetchEnded{});
      co_return;
    }
    if (!*item) {
      const auto& e = item->error();
      BRISK_ERROR_F(kConsumerTarget, (Fields{{"e", e.debug()}}), "error in stream");
      const bool closed = e.kind() == transport::TransportError::Kind::SocketClosed;
      auto charging = charge_item(*state, a.stream.take_charge(), kItemOverhead);
      if (!co_await std::move(charging)) co_return;
      if (!state->push(a.index, codec::ErrorCode::other(e.display()), kItemOverhead)) co_return;
      if (closed) {
        // Nothing ever follows the connection's end on this stream: end the
        // partition, so that its offset task ends too and the stream's user
        // sees the end instead of waiting for ever.
        (void)a.sender.try_send(FetchEnded{});
        co_return;
      }
      continue;
    }
    codec::StreamFetchResponse r = std::move(**item);
    cost = decoded_cost(r, a.stream.last_body_size());
    {
      auto charging = charge_item(*state, a.stream.take_charge(), cost);
      if (!co_await std::move(charging)) co_return;
    }
    if (auto n = next_fetch_offset(r)) {
      BRISK_DEBUG_F(kConsumerTarget,
                    (Fields{{"last_offset", std::to_string(*n)}, {"stream_id", sid}}),
                    "received last offset from spu");
      // A report not sent yet is replaced by this newer one: the channel
      // holds at most one report, so it never fills with them and a commit
      // never queues behind them.
      if (a.positions->offer(*n) && !a.sender.try_send(LastOffset{*n})) a.positions->withdraw();
    }
    count_down(r);
    if (!state->push(a.index, std::move(r), cost)) co_return;
  }
}

// The pump under the stream's stop signal, which is emitted on the pump's
// strand at release.
asio::awaitable<void> run_pump(std::shared_ptr<StreamState> state, PumpArgs a,
                               asio::any_io_executor ex, platform::TaskTracker tasks,
                               asio::strand<asio::any_io_executor> strand,
                               std::shared_ptr<asio::cancellation_signal> stop) {
  try {
    auto pumping = asio::co_spawn(strand, pump(std::move(state), std::move(a), ex, tasks),
                                  asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    co_await std::move(pumping);
  } catch (...) {
    log_task_end(std::current_exception(), "partition stream");
  }
}

}  // namespace

// The user's side of one partition: the response being walked batch by
// batch and the batch being walked record by record.
struct ConsumerStream::Walker {
  std::size_t index = 0;
  std::uint32_t partition = 0;
  std::int64_t start_absolute_offset = 0;
  std::shared_ptr<OffsetManager> offsets;
  std::optional<compression::BatchIterator> batches;
  std::size_t batches_bytes = 0;  // given back when the response is done
  std::optional<compression::DecodedBatch> batch;
  std::size_t record = 0;
  bool ended = false;
  // The record list of the last batch walked, emptied, for the next batch
  // to be decoded into: a list is about a hundred bytes a record, freed
  // and allocated again for every batch otherwise. At most
  // kSpareRecordListBytes of it is kept.
  std::vector<codec::Record> spare;
  // The error item next_of() found, until try_take() hands it out.
  std::optional<codec::ErrorCode> error;
};

struct ConsumerStream::Step {
  enum Kind { Nothing, Record, Error } kind = Nothing;
  codec::Record* record = nullptr;  // a record of the batch being walked
  std::int64_t offset = 0;
};

namespace {
constexpr std::size_t kSpareRecordListBytes = std::size_t{1} << 20;
}  // namespace

ConsumerStream::ConsumerStream() = default;
ConsumerStream::ConsumerStream(ConsumerStream&&) noexcept = default;
ConsumerStream& ConsumerStream::operator=(ConsumerStream&& o) noexcept {
  if (this != &o) {
    ConsumerStream gone(std::move(*this));
    state_ = std::move(o.state_);
    walkers_ = std::move(o.walkers_);
    managers_ = std::move(o.managers_);
    next_start_ = o.next_start_;
  }
  return *this;
}

ConsumerStream ConsumerStream::start(asio::any_io_executor ex,
                                     std::vector<OpenedPartition> partitions,
                                     std::size_t buffer_limit, platform::TaskTracker tasks) {
  return start(std::move(ex), std::move(partitions), make_fetch_budget(buffer_limit),
               std::move(tasks));
}

ConsumerStream ConsumerStream::start(asio::any_io_executor ex,
                                     std::vector<OpenedPartition> partitions,
                                     std::shared_ptr<transport::FetchBudget> budget,
                                     platform::TaskTracker tasks) {
  ConsumerStream s;
  s.state_ = std::make_shared<StreamState>(partitions.size(), std::move(budget));
  std::vector<PumpArgs> args;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    auto& p = partitions[i];
    auto w = std::make_unique<Walker>();
    w->index = i;
    w->partition = p.partition;
    w->start_absolute_offset = p.start_absolute_offset;
    w->offsets = p.offsets;
    s.walkers_.push_back(std::move(w));
    s.managers_.push_back(std::move(p.offsets));
    args.push_back(PumpArgs{i, p.partition, p.stop_at_end, std::move(p.connection),
                            std::move(p.stream), std::move(p.socket), std::move(p.sender),
                            std::move(p.receiver), std::make_shared<PositionReports>()});
    s.state_->stops.push_back(
        {asio::make_strand(ex), std::make_shared<asio::cancellation_signal>()});
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& stop = s.state_->stops[i];
    tasks.spawn(stop.strand,
                run_pump(s.state_, std::move(args[i]), ex, tasks, stop.strand, stop.signal));
  }
  return s;
}

ConsumerStream::~ConsumerStream() {
  if (!state_) return;
  // The final flushes are queued first, so that they are in the offset
  // channels before the pumps let go of theirs.
  for (const auto& w : walkers_) state_->give_back(std::exchange(w->batches_bytes, 0));
  walkers_.clear();
  managers_.clear();
  state_->release();
  for (const auto& stop : state_->stops)
    asio::post(stop.strand,
               [signal = stop.signal] { signal->emit(asio::cancellation_type::terminal); });
}

const std::vector<std::shared_ptr<OffsetManager>>& ConsumerStream::offset_managers() const {
  return managers_;
}

std::size_t ConsumerStream::buffered_bytes() const { return state_->buffered_bytes(); }
std::size_t ConsumerStream::charged_bytes() const { return state_->budget->charged(); }

ConsumerStream::Step ConsumerStream::next_of(Walker& w) {
  for (;;) {
    if (w.batch) {
      auto& records = w.batch->records;
      while (w.record < records.size()) {
        const std::size_t i = w.record++;
        // The offset is the batch's base plus the record's index; the
        // record's own delta is not trusted.
        const std::int64_t offset = sat_add(w.batch->base_offset, static_cast<std::int64_t>(i));
        if (offset < w.start_absolute_offset) continue;
        return Step{Step::Record, &records[i], offset};
      }
      if (records.capacity() * sizeof(codec::Record) <= kSpareRecordListBytes) {
        records.clear();
        w.spare = std::move(records);
      }
      w.batch.reset();
    }
    if (w.batches) {
      auto item = w.batches->next(w.spare);
      if (!item) {
        w.batches.reset();
        state_->give_back(std::exchange(w.batches_bytes, 0));
        continue;
      }
      if (auto* e = std::get_if<codec::ErrorCode>(&*item)) {
        w.error.emplace(std::move(*e));
        return Step{Step::Error};
      }
      w.batch = std::move(std::get<compression::DecodedBatch>(*item));
      w.record = 0;
      continue;
    }
    if (w.ended) return Step{};
    bool ended = false;
    auto b = state_->pop(w.index, ended);
    if (!b) {
      w.ended = ended;
      return Step{};
    }
    if (auto* e = std::get_if<codec::ErrorCode>(&b->item)) {
      state_->give_back(b->bytes);
      w.error.emplace(std::move(*e));
      return Step{Step::Error};
    }
    auto& r = std::get<codec::StreamFetchResponse>(b->item);
    std::optional<codec::ErrorCode> trailing;
    if (r.partition.error_code.is_error()) trailing = std::move(r.partition.error_code);
    w.batches.emplace(std::move(r.partition.records.batches), std::move(trailing));
    w.batches_bytes = b->bytes;
  }
}

std::optional<std::optional<ConsumerItem>> ConsumerStream::try_take() {
  using Taken = std::optional<std::optional<ConsumerItem>>;
  const std::size_t n = walkers_.size();
  bool all_ended = true;
  // Wrapped by hand: a division per record shows in the profile.
  std::size_t at = next_start_ < n ? next_start_ : 0;
  for (std::size_t k = 0; k < n; ++k, at = at + 1 == n ? 0 : at + 1) {
    auto& w = *walkers_[at];
    const Step step = next_of(w);
    if (step.kind == Step::Nothing) {
      all_ended = all_ended && w.ended;
      continue;
    }
    next_start_ = at + 1 == n ? 0 : at + 1;  // the next take starts at the next partition
    // Each item is made in the return value itself (no named result, which
    // the compiler zero-fills, and no moves through optionals).
    if (step.kind == Step::Record) {
      w.offsets->on_record(step.offset);
      return Taken(std::in_place, std::in_place, std::in_place_type<ConsumedRecord>, w.partition,
                   step.offset, std::move(*step.record));
    }
    codec::ErrorCode e = std::move(*w.error);
    w.error.reset();
    return Taken(std::in_place, std::in_place, std::move(e));
  }
  if (all_ended) return Taken(std::in_place);  // the end
  return std::nullopt;
}

bool ConsumerStream::ready_locally() const {
  for (const auto& w : walkers_)
    if (w->batch || w->batches) return true;
  return false;
}

bool ConsumerStream::Branch::watch(const platform::WaiterPtr& w, const asio::any_io_executor&) {
  if (s_->ready_locally()) return true;
  std::vector<bool> seen_end;
  seen_end.reserve(s_->walkers_.size());
  for (const auto& walker : s_->walkers_) seen_end.push_back(walker->ended);
  return s_->state_->watch(w, seen_end);
}

void ConsumerStream::Branch::unwatch(const platform::WaiterPtr& w) { s_->state_->unwatch(w); }

asio::awaitable<std::optional<ConsumerItem>> ConsumerStream::next() {
  if (auto ready = try_take()) co_return std::move(*ready);
  auto selecting = platform::select(*this);
  auto r = co_await std::move(selecting);
  co_return std::move(std::get<0>(r));
}

}  // namespace fluvio::consumer
