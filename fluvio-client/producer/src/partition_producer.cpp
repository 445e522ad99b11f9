#include "partition_producer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>

#include "accumulator.hpp"
#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/buffer.hpp"
#include "fluvio/compression/compress.hpp"
#include "fluvio/core/lookup.hpp"
#include "platform/oneshot.hpp"
#include "platform/saturating.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"

namespace fluvio::producer {

namespace asio = boost::asio;
using platform::log::Fields;
using platform::log::Level;
using Clock = std::chrono::steady_clock;

namespace {

platform::Duration to_duration(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((d - secs).count())};
}

void record_flush_error(const PartitionProducer& p, const core::FluvioClientError& e) {
  p.error_slot->set(ProducerError::internal(e.display()));
}

class NestedProducerError final : public core::NestedError {
 public:
  explicit NestedProducerError(ProducerError e) : e_(std::move(e)) {}
  std::string display() const override { return e_.display(); }
  std::string debug() const override { return e_.debug(); }

 private:
  ProducerError e_;
};

core::FluvioClientError producer_error(ProducerError e) {
  return core::FluvioClientError::producer(std::make_shared<NestedProducerError>(std::move(e)));
}

using ExchangeResult = transport::TResult<codec::ProduceResponse>;

// The retrying exchange as a task of its own, so that the policy's timer
// can be raced against it without losing its result to the race.
// When the timer wins, the exchange is cancelled: nothing waits for its
// answer any more, and it must not keep the connection past its use.
asio::awaitable<void> exchange_into(transport::RequestSocket socket, codec::ProduceRequest request,
                                    transport::RetryDelays delays,
                                    platform::OneShotSender<ExchangeResult> done,
                                    platform::log::Span span,
                                    transport::RequestSocket::Renew renew) {
  try {
    auto sending = socket.send_receive_with_retry(std::move(request), std::move(delays),
                                                  std::move(span), std::move(renew));
    auto result = co_await std::move(sending);
    (void)done.send(std::move(result));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

// The leader's connection for a retry whose connection went stale, looked
// up anew (the partition may have moved to another SPU meanwhile); the
// pool replaces its stale entry.
asio::awaitable<std::optional<transport::RequestSocket>> renewed_leader_socket(
    std::shared_ptr<core::SpuConnectionPool> pool, codec::PartitionKey key) {
  std::shared_ptr<const core::PartitionCache> partitions = pool->metadata().partitions;
  auto looking = core::lookup_by_key<codec::PartitionKind>(partitions, key);
  auto found = co_await std::move(looking);
  if (!found || !*found) co_return std::nullopt;
  const std::int32_t leader = (*found)->spec.leader;
  auto connecting = pool->create_serial_socket_from_leader(leader);
  auto socket = co_await std::move(connecting);
  if (!socket) {
    BRISK_DEBUG(kProducerTarget, "no new connection to leader {}: {}", leader,
                socket.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*socket);
}

// The linger timer as a wait: without an armed timer it is never ready and
// registers nothing, yet it still counts in the draw of the start.
class LingerWait {
 public:
  using value_type = std::monostate;
  explicit LingerWait(std::optional<Clock::time_point> at) {
    if (at) deadline_.emplace(*at);
  }
  std::optional<value_type> try_take() { return deadline_ ? deadline_->try_take() : std::nullopt; }
  bool watch(const platform::WaiterPtr& w, const asio::any_io_executor& ex) {
    return deadline_ && deadline_->watch(w, ex);
  }
  void unwatch(const platform::WaiterPtr& w) {
    if (deadline_) deadline_->unwatch(w);
  }

 private:
  std::optional<platform::Deadline> deadline_;
};

void log_escaped(std::exception_ptr e) {
  platform::log_escaped(e, kProducerTarget, "partition producer task failed");
}

}  // namespace

core::FluvioClientError make_producer_client_error(ProducerError e) {
  return producer_error(std::move(e));
}

bool batch_ready(const MemoryBatch& batch, bool force, std::chrono::nanoseconds linger) {
  if (force || batch.is_full || batch.encoded_size() >= batch.write_limit) return true;
  const auto linger_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(linger).count()));
  return batch_elapsed_ms(batch.create_time_ms) >= linger_ms;
}

void spawn_partition_producer(const asio::any_io_executor& ex,
                              std::shared_ptr<const PartitionProducer> producer,
                              std::shared_ptr<PartitionControl> control) {
  asio::co_spawn(asio::make_strand(ex), run(std::move(producer), std::move(control)), log_escaped);
}

asio::awaitable<Wake> next_wake(platform::log::Span span, PartitionControl& control,
                                BatchEvents& events, std::optional<Clock::time_point> linger_at) {
  // Always five waits, so that a disarmed timer leaves the draw as it is:
  // its turn as the start passes on to the end signal.
  auto waiting = platform::select(control.end.wait(std::move(span)), control.flush,
                                  events.batch_full, events.new_batch, LingerWait(linger_at));
  auto woken = co_await std::move(waiting);
  co_return static_cast<Wake>(woken.index());
}

// Which batches a flush writes.
enum class Batches { Ready, All };
// How a failed flush is logged: after a linger-timer flush in its debug
// form, otherwise as its text.
enum class FailureForm { Display, Debug };

// One flush; a failure is logged and stored in the error slot.
asio::awaitable<void> flush_and_record(platform::log::Span span,
                                       std::shared_ptr<const PartitionProducer> producer,
                                       const PartitionControl& control, Batches batches,
                                       FailureForm form) {
  auto flushing = flush_ready_batches(span, producer, batches == Batches::All, &control.end);
  auto r = co_await std::move(flushing);
  if (r) co_return;
  BRISK_ERROR_S(span, kProducerTarget, "Failed to flush producer: {}",
                form == FailureForm::Debug ? r.error().debug() : r.error().display());
  record_flush_error(*producer, r.error());
}

asio::awaitable<void> run(std::shared_ptr<const PartitionProducer> producer,
                          std::shared_ptr<PartitionControl> control) {
  const auto span = platform::log::Span().child("run", Level::Info);
  auto& events = producer->batches->events;
  std::optional<Clock::time_point> linger_at;
  for (;;) {
    auto waiting = next_wake(span, *control, events, linger_at);
    const Wake wake = co_await std::move(waiting);
    // An if-chain, not a switch: clang 14 mishandles objects that live
    // across a suspension inside a switch of a coroutine.
    if (wake == Wake::End) {
      BRISK_INFO_S(span, kProducerTarget, "partition producer end event received");
      BRISK_INFO_S(span, kProducerTarget, "partition producer end");
      co_return;
    }
    if (wake == Wake::Flush) {
      BRISK_DEBUG_S(span, kProducerTarget, "flush event received");
      auto flushing =
          flush_and_record(span, producer, *control, Batches::All, FailureForm::Display);
      co_await std::move(flushing);
      control->flush_done.notify();  // also after a failure: the flush reads the slot
      linger_at.reset();
    } else if (wake == Wake::BatchFull) {
      BRISK_DEBUG_S(span, kProducerTarget, "batch full event");
      auto flushing =
          flush_and_record(span, producer, *control, Batches::Ready, FailureForm::Display);
      co_await std::move(flushing);
    } else if (wake == Wake::NewBatch) {
      BRISK_DEBUG_S(span, kProducerTarget, "new batch event");
      linger_at = platform::deadline_after(Clock::now(), producer->config->linger);
    } else {  // Wake::Linger
      BRISK_DEBUG_S(span, kProducerTarget, "Flushing because linger time was reached");
      auto flushing =
          flush_and_record(span, producer, *control, Batches::Ready, FailureForm::Debug);
      co_await std::move(flushing);
      linger_at.reset();
    }
  }
}

asio::awaitable<core::ClientResult<void>> flush_ready_batches(
    platform::log::Span span, std::shared_ptr<const PartitionProducer> producer, bool force,
    const StickyEvent* end) {
  using core::FluvioClientError;
  // The producer's last handle is gone: nobody waits for a flush any more,
  // and what is still queued is not written (a wake drawn beside the end
  // signal would otherwise still send a request).
  if (end && end->is_set()) co_return core::ClientResult<void>{};
  const auto& key = producer->partition_key;
  const auto& config = *producer->config;
  auto pool = producer->spu_pool;

  // Leader and connection first: on their failure every batch stays queued.
  std::shared_ptr<const core::PartitionCache> partitions = pool->metadata().partitions;
  auto looking = core::lookup_by_key<codec::PartitionKind>(partitions, key, span);
  auto found = co_await std::move(looking);
  if (!found) co_return platform::unexpected(FluvioClientError::io(std::move(found).error()));
  if (!*found) {
    co_return platform::unexpected(
        FluvioClientError::partition_not_found(key.topic, key.partition));
  }
  const std::int32_t leader = (*found)->spec.leader;
  auto connecting = pool->create_serial_socket_from_leader(leader, span);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return platform::unexpected(std::move(socket).error());

  std::vector<MemoryBatch> ready;
  {
    auto& queue = producer->batches->queue;
    std::lock_guard l(queue.mu);
    while (!queue.batches.empty() && batch_ready(queue.batches.front(), force, config.linger)) {
      ready.push_back(std::move(queue.batches.front()));
      queue.batches.pop_front();
    }
    queue.wake_waiters();
  }

  codec::ProduceRequest request;
  request.isolation = config.isolation;
  request.timeout = to_duration(config.timeout);
  request.smartmodules = config.smartmodules;
  codec::TopicProduceData topic;
  topic.name = key.topic;
  std::vector<platform::OneShotSender<BatchResult>> senders;
  std::vector<ProduceCompletionEvent> completions;
  std::vector<std::uint8_t> encoded;
  // The encoder's trace lines; nothing in the loop suspends.
  std::optional<platform::log::SpanScope> scope(std::in_place, span);
  for (auto& b : ready) {
    const auto n = static_cast<std::int64_t>(b.records.size());
    codec::Batch<codec::RawRecords> batch;
    batch.base_offset = n > 0 ? n - 1 : n;
    batch.header.partition_leader_epoch = -1;
    batch.header.magic = 2;
    batch.header.attributes = static_cast<std::int16_t>(b.compression);
    batch.header.last_offset_delta = static_cast<std::int32_t>(n > 0 ? n - 1 : n);
    batch.header.first_timestamp = b.create_time_ms;
    batch.header.max_time_stamp =
        n > 0 ? platform::sat_add(b.create_time_ms, b.records.back().timestamp_delta) : 0;
    batch.header.producer_id = -1;
    batch.header.producer_epoch = -1;
    batch.header.first_sequence = -1;

    // A compressed batch leaves `encoded` behind for the next one.
    encoded.clear();
    encoded.reserve(b.current_size);
    codec::Writer w(encoded);
    auto written = codec::encode_record_list(b.records, w);
    if (!written) {
      co_return platform::unexpected(
          FluvioClientError::compression(codec::CompressionError::io(std::move(written).error())));
    }
    if (b.compression == Compression::None) {
      // Stored as encoded: a copy would give the same bytes.
      batch.records.bytes = codec::Bytes::from_vector(std::move(encoded));
      encoded = {};
    } else {
      auto packed = compression::compress(b.compression, encoded);
      if (!packed) co_return platform::unexpected(FluvioClientError::compression(packed.error()));
      batch.records.bytes = codec::Bytes::from_vector(std::move(*packed));
    }
    const std::uint64_t packed_size = batch.records.bytes.size();

    codec::PartitionProduceData entry;
    entry.partition_index = key.partition;
    entry.records.batches.push_back(std::move(batch));
    topic.partitions.push_back(std::move(entry));
    senders.push_back(std::move(b.result_sender));
    if (config.callback) {
      const auto created = b.outcome->created();
      const auto now = Clock::now();
      completions.push_back(ProduceCompletionEvent{
          created, now > created ? now - created : std::chrono::nanoseconds::zero(), packed_size,
          static_cast<std::uint64_t>(n), key.partition});
    }
  }
  scope.reset();
  ready.clear();
  const std::size_t entries = topic.partitions.size();
  request.topics.push_back(std::move(topic));

  BRISK_TRACE_SF(span, kProducerTarget,
                 (Fields{{"partition_count", std::to_string(entries)},
                         {"self.config.delivery_semantic",
                          delivery_semantic_debug(config.delivery_semantic)}}),
                 "");

  std::vector<BatchResult> results;
  // The SPU's verdict: a refused batch or a missing result fails the flush,
  // so that the caller learns its records were not stored.
  std::optional<FluvioClientError> refusal;
  if (const auto* policy = std::get_if<RetryPolicy>(&config.delivery_semantic)) {
    auto pair = platform::oneshot<ExchangeResult>();
    // The exchange runs on this task's strand, so the cancellation below is
    // emitted where the exchange runs. Its completion handler keeps the
    // signal alive for as long as the exchange may use it.
    auto ex = co_await asio::this_coro::executor;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    transport::RequestSocket::Renew renew = [pool, key] {
      return renewed_leader_socket(pool, key);
    };
    asio::co_spawn(ex,
                   exchange_into(*socket, std::move(request), RetryDelays::from_policy(*policy),
                                 std::move(pair.first), span, std::move(renew)),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [cancel](std::exception_ptr e) { log_escaped(e); }));
    const auto until = platform::deadline_after(Clock::now(), policy->timeout);
    enum Won : std::size_t { kExchanged, kDeadline, kReleased };  // the select's branches
    const StickyEvent never;
    const StickyEvent& ended = end ? *end : never;
    auto waiting = platform::select(pair.second, platform::deadline(until), ended.wait(span));
    auto outcome = co_await std::move(waiting);
    if (outcome.index() == kDeadline) {
      cancel->emit(asio::cancellation_type::terminal);
      co_return platform::unexpected(
          producer_error(ProducerError::produce_request_retry_timeout()));
    }
    if (outcome.index() == kReleased) {
      cancel->emit(asio::cancellation_type::terminal);
      // A request that carried no batch loses nothing: not worth an error.
      if (entries == 0) co_return core::ClientResult<void>{};
      co_return platform::unexpected(
          producer_error(ProducerError::internal("the producer was released during the flush")));
    }
    auto& exchanged = std::get<kExchanged>(outcome);
    if (!exchanged) {
      co_return platform::unexpected(
          producer_error(ProducerError::internal("the produce exchange ended without a result")));
    }
    if (!*exchanged) co_return platform::unexpected(FluvioClientError::socket(exchanged->error()));
    for (const auto& t : (*exchanged)->responses) {
      for (const auto& p : t.partitions) {
        if (p.error_code.is_error() && !refusal) {
          refusal = producer_error(ProducerError::spu_error_code(p.error_code));
        }
        results.push_back(BatchResult{BatchResult::Ready{p.base_offset, p.error_code}});
      }
    }
    if (!refusal && results.size() < senders.size()) {
      refusal = producer_error(ProducerError::internal(fmt::format(
          "the produce response holds {} results for {} batches", results.size(), senders.size())));
    }
  } else {
    auto sending = socket->send_async(std::move(request), span);
    auto stream = co_await std::move(sending);
    if (!stream) co_return platform::unexpected(FluvioClientError::socket(stream.error()));
    auto response = std::make_shared<DeferredResponse>(std::move(*stream));
    for (std::size_t i = 0; i < entries; ++i) {
      results.push_back(BatchResult{BatchResult::Deferred{response, i}});
    }
  }

  for (std::size_t i = 0; i < senders.size() && i < results.size(); ++i) {
    if (!senders[i].send(std::move(results[i]))) {
      BRISK_TRACE_S(span, kProducerTarget,
                    "Failed to notify produce result because receiver was dropped");
    }
  }
  senders.clear();  // any without a result: their readers see the end

  for (auto& event : completions) {
    auto telling = config.callback->finished(std::move(event));
    auto told = co_await std::move(telling);
    if (!told) {
      BRISK_ERROR_S(span, kProducerTarget, "Failed to send event to callback: {}", told.error());
    }
  }
  if (refusal) co_return platform::unexpected(std::move(*refusal));
  co_return core::ClientResult<void>{};
}

}  // namespace fluvio::producer
