#include "record_walk.hpp"

#include <utility>

#include "platform/log.hpp"
#include "saturating.hpp"
#include "stream_state.hpp"

namespace fluvio::consumer {

using detail::sat_add;
using detail::StreamState;
using platform::log::Fields;

namespace {

// The position of a response just taken goes to the offset task. A report
// not sent yet is replaced by this newer one: the channel holds at most one
// report, so it never fills with them and a commit never queues behind
// them. The first report finds the channel empty (nothing of this partition
// has been handed out, so nothing is committed yet, and the end comes only
// after it): it is never dropped for want of room, only when the offset
// task is gone.
void report_taken(std::optional<OffsetSender>& sender, PositionReports& positions, bool first,
                  std::int64_t n, std::uint32_t stream_id) {
  if (!sender) return;
  if (first) {
    BRISK_DEBUG_F(kConsumerTarget, (Fields{{"last_offset", std::to_string(n)}}),
                  "notify new last offset");
  } else {
    BRISK_DEBUG_F(
        kConsumerTarget,
        (Fields{{"last_offset", std::to_string(n)}, {"stream_id", std::to_string(stream_id)}}),
        "received last offset from spu");
  }
  if (positions.offer(n) && !sender->try_send(LastOffset{n})) positions.withdraw();
}

}  // namespace

// The way through a batch's next record is in try_take(); this is the rest
// (records skipped, a batch done, the next one decoded or popped), kept out
// of it so that the take of a record stays small.
[[gnu::noinline]] ConsumerStream::Step ConsumerStream::next_of(Walker& w) {
  for (;;) {
    if (w.batch) {
      auto& records = w.batch->records;
      while (w.record < records.size()) {
        const std::size_t i = w.record++;
        const std::int64_t offset = sat_add(w.batch->base_offset, static_cast<std::int64_t>(i));
        if (offset < w.start_absolute_offset) continue;
        return Step{Step::Record, &records[i], offset};
      }
      if (records.capacity() * sizeof(codec::Record) <= kSpareRecordListBytes) {
        records.clear();
        w.spare = std::move(records);
      }
      w.batch.reset();
      w.count = 0;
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
      w.count = w.batch->records.size();
      w.base_offset = w.batch->base_offset;
      continue;
    }
    if (w.ended) return Step{};
    auto queue = StreamState::Queue::Open;
    bool fetch_ended = false;
    auto b = state_->pop(w.index, queue, &fetch_ended);
    if (!b) {
      w.ended = queue == StreamState::Queue::Ended;
      if (w.ended && fetch_ended && w.sender) (void)w.sender->try_send(FetchEnded{});
      if (w.ended) w.sender.reset();
      return Step{};
    }
    if (auto* e = std::get_if<codec::ErrorCode>(&b->item)) {
      state_->give_back(b->bytes);
      w.error.emplace(std::move(*e));
      return Step{Step::Error};
    }
    auto& r = std::get<codec::StreamFetchResponse>(b->item);
    if (b->position)
      report_taken(w.sender, *w.positions, w.first_report, *b->position, r.stream_id);
    w.first_report = false;
    std::optional<codec::ErrorCode> trailing;
    if (r.partition.error_code.is_error()) trailing = std::move(r.partition.error_code);
    w.batches.emplace(std::move(r.partition.records.batches), std::move(trailing));
    w.batches_bytes = b->bytes;
  }
}

std::optional<std::optional<ConsumerItem>> ConsumerStream::try_take() {
  using Taken = std::optional<std::optional<ConsumerItem>>;
  auto& order = *order_;
  state_->take_ready(order.newly_ready);
  for (const std::size_t i : order.newly_ready) order.push_back(walkers_[i].get());
  order.newly_ready.clear();
  while (order.size > 0) {
    auto& w = *order.front();
    Step step;
    // The offset is the batch's base plus the record's index; the record's
    // own delta is not trusted.
    const std::size_t i = w.record;
    const std::int64_t offset = sat_add(w.base_offset, static_cast<std::int64_t>(i));
    if (i < w.count && offset >= w.start_absolute_offset) [[likely]] {
      w.record = i + 1;
      step = Step{Step::Record, &w.batch->records[i], offset};
    } else {
      const bool was_ended = w.ended;
      step = next_of(w);
      if (step.kind == Step::Nothing) {
        order.pop_front();  // listed again by its next item
        order.ended += !was_ended && w.ended;
        continue;
      }
    }
    order.front_to_back();  // the next take asks the next partition first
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
  if (order.ended == walkers_.size()) return Taken(std::in_place);  // the end
  return std::nullopt;
}

bool ConsumerStream::ready_locally() const {
  for (const auto& w : walkers_)
    if (w->batch || w->batches) return true;
  return false;
}

}  // namespace fluvio::consumer
