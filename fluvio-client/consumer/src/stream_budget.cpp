#include "stream_budget.hpp"

#include "fluvio/codec/codec.hpp"
#include "fluvio/consumer/stream.hpp"

namespace fluvio::consumer {

namespace {
using RawBatch = codec::Batch<codec::RawRecords>;
}  // namespace

std::size_t fetch_frame_cost(std::size_t frame_bytes) {
  // Each batch takes at least its preamble on the wire and a RawBatch once
  // decoded; every other field takes no more decoded than on the wire; the
  // frame's block is at most an eighth larger than the frame.
  const std::size_t batches = frame_bytes / codec::kBatchPreambleSize + 1;
  // A frame's count is below 2^31: nothing here can overflow.
  return frame_bytes + frame_bytes / 8 + detail::kItemOverhead + batches * sizeof(RawBatch);
}

std::shared_ptr<transport::FetchBudget> make_fetch_budget(std::size_t limit) {
  return std::make_shared<transport::FetchBudget>(limit, &fetch_frame_cost);
}

namespace detail {

std::size_t decoded_cost(codec::StreamFetchResponse& r, std::size_t frame_bytes) {
  auto& batches = r.partition.records.batches;
  if (batches.capacity() > batches.size()) batches.shrink_to_fit();
  std::size_t n = kItemOverhead + frame_bytes + frame_bytes / 8 + r.topic.capacity() +
                  batches.size() * sizeof(RawBatch);
  if (const auto& aborted = r.partition.aborted)
    n += aborted->capacity() * sizeof(codec::AbortedTransaction);
  return n;
}

boost::asio::awaitable<bool> charge_item(const std::shared_ptr<transport::FetchBudget>& budget,
                                         std::optional<transport::FetchCharge> frame,
                                         std::size_t bytes) {
  std::size_t have = 0;
  if (frame && frame->budget() == budget) have = frame->take();
  frame.reset();  // another budget's charge goes back to it
  if (have > bytes) {
    budget->release(have - bytes);
  } else if (have < bytes) {
    auto taking = budget->acquire(bytes - have);
    if (!co_await std::move(taking)) {
      budget->release(have);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace detail
}  // namespace fluvio::consumer
