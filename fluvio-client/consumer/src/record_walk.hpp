// The user's side of one partition: the buffered response being walked
// batch by batch, and the batch being walked record by record.
//
// Threads: a Walker belongs to its stream and is touched only by the one
// task that takes items; what it shares with the pumps it reaches through
// StreamState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/compression/batch_records.hpp"
#include "fluvio/consumer/offsets.hpp"
#include "fluvio/consumer/stream.hpp"

namespace fluvio::consumer {

// The most of a walked batch's record list kept for the next batch.
inline constexpr std::size_t kSpareRecordListBytes = std::size_t{1} << 20;

struct ConsumerStream::Walker {
  std::size_t index = 0;
  std::uint32_t partition = 0;
  std::int64_t start_absolute_offset = 0;
  std::shared_ptr<OffsetManager> offsets;
  // The partition stream's side of the offset channel: a response's
  // position is reported as the response is taken, and the fetch stream's
  // end once everything before it has been taken.
  std::optional<OffsetSender> sender;
  std::shared_ptr<PositionReports> positions;
  bool first_report = true;  // no response taken yet
  std::optional<compression::BatchIterator> batches;
  std::size_t batches_bytes = 0;  // given back when the response is done
  std::optional<compression::DecodedBatch> batch;
  std::size_t record = 0;
  // The batch's record count and base offset, 0 without a batch: the take
  // of a record reads them here.
  std::size_t count = 0;
  std::int64_t base_offset = 0;
  bool ended = false;
  // The record list of the last batch walked, emptied, for the next batch
  // to be decoded into: a list is about a hundred bytes a record, freed
  // and allocated again for every batch otherwise. At most
  // kSpareRecordListBytes of it is kept.
  std::vector<codec::Record> spare;
  // The error item next_of() found, until try_take() hands it out.
  std::optional<codec::ErrorCode> error;
};

// The partitions the takes go round: those with something at hand, and
// those the pumps have since made ready, which join at the back. A take
// asks the front one and moves it to the back when it gave an item, and
// drops it from the ring when it had nothing (the state lists it again at
// its next item), so that a take costs the same however many partitions
// there are, and every partition with something ready gets its turn.
// Each partition is in the ring at most once: it is listed once until
// pop() finds it empty.
struct ConsumerStream::TakeOrder {
  explicit TakeOrder(std::size_t partitions) : ring(partitions) { newly_ready.reserve(partitions); }

  Walker* front() const { return ring[head]; }
  void push_back(Walker* w) {
    if (size == ring.size()) return;  // never: each partition is listed once
    std::size_t at = head + size;
    if (at >= ring.size()) at -= ring.size();  // wrapped by hand: no division per take
    ring[at] = w;
    ++size;
  }
  void pop_front() {
    head = head + 1 == ring.size() ? 0 : head + 1;
    --size;
  }
  void front_to_back() {
    if (size == ring.size()) {
      head = head + 1 == ring.size() ? 0 : head + 1;
      return;
    }
    Walker* w = front();
    pop_front();
    push_back(w);
  }

  std::vector<Walker*> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  std::size_t ended = 0;                 // partitions whose end a take has seen
  std::vector<std::size_t> newly_ready;  // StreamState::take_ready's, emptied at once
};

struct ConsumerStream::Step {
  enum Kind { Nothing, Record, Error } kind = Nothing;
  codec::Record* record = nullptr;  // a record of the batch being walked
  std::int64_t offset = 0;
};

}  // namespace fluvio::consumer
