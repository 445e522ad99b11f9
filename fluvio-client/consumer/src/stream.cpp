// The consumer stream's assembly: it starts a pump per partition, waits
// for items as a select branch, and releases it all. The pieces are their
// own files: the budget's charges (stream_budget), the state the pumps and
// the user share (stream_state), the pump (partition_pump) and the walk
// through buffered responses record by record (record_walk).
#include "fluvio/consumer/stream.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "partition_pump.hpp"
#include "platform/select.hpp"
#include "platform/strand.hpp"
#include "record_walk.hpp"
#include "stream_state.hpp"

namespace fluvio::consumer {

namespace asio = boost::asio;
using detail::PumpArgs;
using detail::StreamState;

ConsumerStream::ConsumerStream() = default;
ConsumerStream::ConsumerStream(ConsumerStream&&) noexcept = default;
ConsumerStream& ConsumerStream::operator=(ConsumerStream&& o) noexcept {
  if (this != &o) {
    ConsumerStream gone(std::move(*this));
    state_ = std::move(o.state_);
    walkers_ = std::move(o.walkers_);
    managers_ = std::move(o.managers_);
    order_ = std::move(o.order_);
  }
  return *this;
}

ConsumerStream ConsumerStream::start(const asio::any_io_executor& ex,
                                     std::vector<OpenedPartition> partitions,
                                     std::size_t buffer_limit, const platform::TaskTracker& tasks) {
  return start(ex, std::move(partitions), make_fetch_budget(buffer_limit), tasks);
}

ConsumerStream ConsumerStream::start(const asio::any_io_executor& ex,
                                     std::vector<OpenedPartition> partitions,
                                     std::shared_ptr<transport::FetchBudget> budget,
                                     const platform::TaskTracker& tasks) {
  ConsumerStream s;
  s.state_ = std::make_shared<StreamState>(partitions.size(), std::move(budget));
  s.order_ = std::make_unique<TakeOrder>(partitions.size());
  std::vector<PumpArgs> args;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    auto& p = partitions[i];
    auto w = std::make_unique<Walker>();
    w->index = i;
    w->partition = p.partition;
    w->start_absolute_offset = p.start_absolute_offset;
    w->offsets = p.offsets;
    w->sender.emplace(std::move(p.sender));
    w->positions = std::make_shared<PositionReports>();
    args.push_back(PumpArgs{i, p.partition, p.stop_at_end, std::move(p.connection),
                            std::move(p.stream), std::move(p.socket), std::move(p.receiver),
                            w->positions});
    s.walkers_.push_back(std::move(w));
    s.managers_.push_back(std::move(p.offsets));
    s.state_->stops.push_back(
        {platform::strand_of(ex), std::make_shared<asio::cancellation_signal>()});
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& stop = s.state_->stops[i];
    tasks.spawn(stop.strand, detail::run_pump(s.state_, std::move(args[i]), ex, tasks, stop.strand,
                                              stop.signal));
  }
  return s;
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): a path inside Asio's make_strand

ConsumerStream::~ConsumerStream() {  // NOLINT(bugprone-exception-escape)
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
