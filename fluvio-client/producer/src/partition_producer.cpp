#include "partition_producer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include "platform/strand.hpp"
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
    auto sending = socket.send_receive_with_retry(std::move(request), delays, std::move(span),
                                                  std::move(renew));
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

void log_escaped(const std::exception_ptr& e) {
  platform::log_escaped(e, kProducerTarget, "partition producer task failed");
}

}  // namespace

core::FluvioClientError make_producer_client_error(ProducerError e) {
  return producer_error(std::move(e));
}

bool batch_ready(const MemoryBatch& batch, Batches which, std::chrono::nanoseconds linger) {
  if (which == Batches::All || batch.is_full || batch.encoded_size() >= batch.write_limit)
    return true;
  const auto linger_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(linger).count()));
  return batch_elapsed_ms(batch.create_time_ms) >= linger_ms;
}

void spawn_partition_producer(const asio::any_io_executor& ex,
                              std::shared_ptr<const PartitionProducer> producer,
                              std::shared_ptr<PartitionControl> control) {
  asio::co_spawn(platform::strand_of(ex), run(std::move(producer), std::move(control)),
                 log_escaped);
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

// How a failed flush is logged: after a linger-timer flush in its debug
// form, otherwise as its text.
enum class FailureForm { Display, Debug };

// One flush; a failure is logged and stored in the error slot.
asio::awaitable<void> flush_and_record(platform::log::Span span,
                                       std::shared_ptr<const PartitionProducer> producer,
                                       const PartitionControl& control, Batches batches,
                                       FailureForm form) {
  auto flushing = flush_ready_batches(span, producer, batches, &control.end);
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

namespace {

using core::FluvioClientError;

// The partition's leader and a connection to it.
asio::awaitable<core::ClientResult<transport::RequestSocket>> leader_socket(
    const platform::log::Span& span, const PartitionProducer& producer) {
  const auto& key = producer.partition_key;
  const auto& pool = producer.spu_pool;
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
  co_return std::move(*socket);
}

// Takes the front batches that are to be written now off the queue, and
// lets the senders waiting for room try again.
std::vector<MemoryBatch> take_ready_batches(const PartitionProducer& producer, Batches which) {
  std::vector<MemoryBatch> ready;
  auto& queue = producer.batches->queue;
  platform::LockGuard l(queue.mu);
  while (!queue.batches.empty() &&
         batch_ready(queue.batches.front(), which, producer.config->linger)) {
    ready.push_back(std::move(queue.batches.front()));
    queue.batches.pop_front();
  }
  queue.wake_waiters();
  return ready;
}

// One queued batch in the wire's form, its records encoded and compressed.
platform::Result<codec::Batch<codec::RawRecords>, FluvioClientError> encode_batch(
    const MemoryBatch& b, std::vector<std::uint8_t>& encoded) {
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
    return platform::unexpected(
        FluvioClientError::compression(codec::CompressionError::io(std::move(written).error())));
  }
  if (b.compression == Compression::None) {
    // Stored as encoded: a copy would give the same bytes.
    batch.records.bytes = codec::Bytes::from_vector(std::move(encoded));
    encoded = {};
  } else {
    auto packed = compression::compress(b.compression, encoded);
    if (!packed) return platform::unexpected(FluvioClientError::compression(packed.error()));
    batch.records.bytes = codec::Bytes::from_vector(std::move(*packed));
  }
  return batch;
}

// One produce request for the taken batches, with what is told of each
// batch once the request has been answered.
struct ProduceWrite {
  codec::ProduceRequest request;
  std::size_t entries = 0;  // the request's batches
  std::vector<platform::OneShotSender<BatchResult>> senders;
  std::vector<ProduceCompletionEvent> completions;  // for the callback, when there is one
};

platform::Result<ProduceWrite, FluvioClientError> build_request(const platform::log::Span& span,
                                                                const PartitionProducer& producer,
                                                                std::vector<MemoryBatch> ready) {
  const auto& key = producer.partition_key;
  const auto& config = *producer.config;
  ProduceWrite out;
  out.request.isolation = config.isolation;
  out.request.timeout = to_duration(config.timeout);
  out.request.smartmodules = config.smartmodules;
  codec::TopicProduceData topic;
  topic.name = key.topic;
  std::vector<std::uint8_t> encoded;
  // The encoder's trace lines; nothing here suspends.
  const platform::log::SpanScope scope(span);
  for (auto& b : ready) {
    auto batch = encode_batch(b, encoded);
    if (!batch) return platform::unexpected(std::move(batch).error());
    const std::uint64_t packed_size = batch->records.bytes.size();

    codec::PartitionProduceData entry;
    entry.partition_index = key.partition;
    entry.records.batches.push_back(std::move(*batch));
    topic.partitions.push_back(std::move(entry));
    out.senders.push_back(std::move(b.result_sender));
    if (config.callback) {
      const auto created = b.outcome->created();
      const auto now = Clock::now();
      out.completions.push_back(ProduceCompletionEvent{
          created, now > created ? now - created : std::chrono::nanoseconds::zero(), packed_size,
          static_cast<std::uint64_t>(b.records.size()), key.partition});
    }
  }
  out.entries = topic.partitions.size();
  out.request.topics.push_back(std::move(topic));
  return out;
}

// What the leader's answer says of each batch, in request order. A refused
// batch or a missing result fails the flush, so that the caller learns its
// records were not stored; the results still go out.
struct Verdict {
  std::vector<BatchResult> results;
  std::optional<FluvioClientError> refusal;
};

// At least once: the retrying exchange, raced against the policy's time-out
// and against the producer's release.
asio::awaitable<core::ClientResult<Verdict>> exchange_with_retry(
    const platform::log::Span& span, const PartitionProducer& producer,
    transport::RequestSocket socket, codec::ProduceRequest request, const RetryPolicy& policy,
    std::size_t entries, const StickyEvent* end) {
  auto pool = producer.spu_pool;
  auto key = producer.partition_key;
  auto pair = platform::oneshot<ExchangeResult>();
  // The exchange runs on this task's strand, so the cancellation below is
  // emitted where the exchange runs. Its completion handler keeps the
  // signal alive for as long as the exchange may use it.
  auto ex = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  transport::RequestSocket::Renew renew = [pool, key] { return renewed_leader_socket(pool, key); };
  asio::co_spawn(
      ex,
      exchange_into(std::move(socket), std::move(request), RetryDelays::from_policy(policy),
                    std::move(pair.first), span, std::move(renew)),
      asio::bind_cancellation_slot(cancel->slot(),
                                   [cancel](const std::exception_ptr& e) { log_escaped(e); }));
  const auto until = platform::deadline_after(Clock::now(), policy.timeout);
  enum Won : std::size_t { kExchanged, kDeadline, kReleased };  // the select's branches
  const StickyEvent never;
  const StickyEvent& ended = end ? *end : never;
  auto waiting = platform::select(pair.second, platform::deadline(until), ended.wait(span));
  auto outcome = co_await std::move(waiting);
  if (outcome.index() == kDeadline) {
    cancel->emit(asio::cancellation_type::terminal);
    co_return platform::unexpected(producer_error(ProducerError::produce_request_retry_timeout()));
  }
  if (outcome.index() == kReleased) {
    cancel->emit(asio::cancellation_type::terminal);
    // A request that carried no batch loses nothing: not worth an error.
    if (entries == 0) co_return Verdict{};
    co_return platform::unexpected(
        producer_error(ProducerError::internal("the producer was released during the flush")));
  }
  auto& exchanged = std::get<kExchanged>(outcome);
  if (!exchanged) {
    co_return platform::unexpected(
        producer_error(ProducerError::internal("the produce exchange ended without a result")));
  }
  if (!*exchanged) co_return platform::unexpected(FluvioClientError::socket(exchanged->error()));
  Verdict v;
  for (const auto& t : (*exchanged)->responses) {
    for (const auto& p : t.partitions) {
      if (p.error_code.is_error() && !v.refusal) {
        v.refusal = producer_error(ProducerError::spu_error_code(p.error_code));
      }
      v.results.push_back(BatchResult{BatchResult::Ready{p.base_offset, p.error_code}});
    }
  }
  if (!v.refusal && v.results.size() < entries) {
    v.refusal = producer_error(ProducerError::internal(fmt::format(
        "the produce response holds {} results for {} batches", v.results.size(), entries)));
  }
  co_return v;
}

// At most once: the request goes out and each batch's result is the
// response whenever a holder reads it.
asio::awaitable<core::ClientResult<Verdict>> send_deferred(const platform::log::Span& span,
                                                           transport::RequestSocket& socket,
                                                           codec::ProduceRequest request,
                                                           std::size_t entries) {
  auto sending = socket.send_async(std::move(request), span);
  auto stream = co_await std::move(sending);
  if (!stream) co_return platform::unexpected(FluvioClientError::socket(stream.error()));
  auto response = std::make_shared<DeferredResponse>(std::move(*stream));
  Verdict v;
  for (std::size_t i = 0; i < entries; ++i) {
    v.results.push_back(BatchResult{BatchResult::Deferred{response, i}});
  }
  co_return v;
}

// Each batch's result to its outcome; a batch without one sees the end.
void hand_out_results(const platform::log::Span& span,
                      std::vector<platform::OneShotSender<BatchResult>> senders,
                      std::vector<BatchResult> results) {
  for (std::size_t i = 0; i < senders.size() && i < results.size(); ++i) {
    if (!senders[i].send(std::move(results[i]))) {
      BRISK_TRACE_S(span, kProducerTarget,
                    "Failed to notify produce result because receiver was dropped");
    }
  }
}

asio::awaitable<void> tell_callback(const platform::log::Span& span,
                                    const TopicProducerConfig& config,
                                    std::vector<ProduceCompletionEvent> completions) {
  for (auto& event : completions) {
    auto telling = config.callback->finished(event);
    auto told = co_await std::move(telling);
    if (!told) {
      BRISK_ERROR_S(span, kProducerTarget, "Failed to send event to callback: {}", told.error());
    }
  }
}

}  // namespace

asio::awaitable<core::ClientResult<void>> flush_ready_batches(
    platform::log::Span span, std::shared_ptr<const PartitionProducer> producer, Batches which,
    const StickyEvent* end) {
  // The producer's last handle is gone: nobody waits for a flush any more,
  // and what is still queued is not written (a wake drawn beside the end
  // signal would otherwise still send a request).
  if (end && end->is_set()) co_return core::ClientResult<void>{};
  const auto& config = *producer->config;

  // Leader and connection first: on their failure every batch stays queued.
  auto connecting = leader_socket(span, *producer);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return platform::unexpected(std::move(socket).error());

  auto built = build_request(span, *producer, take_ready_batches(*producer, which));
  if (!built) co_return platform::unexpected(std::move(built).error());
  ProduceWrite& write = *built;

  BRISK_TRACE_SF(span, kProducerTarget,
                 (Fields{{"partition_count", std::to_string(write.entries)},
                         {"self.config.delivery_semantic",
                          delivery_semantic_debug(config.delivery_semantic)}}),
                 "");

  core::ClientResult<Verdict> verdict = Verdict{};
  if (const auto* policy = std::get_if<RetryPolicy>(&config.delivery_semantic)) {
    auto exchanging = exchange_with_retry(span, *producer, *socket, std::move(write.request),
                                          *policy, write.entries, end);
    verdict = co_await std::move(exchanging);
  } else {
    auto sending = send_deferred(span, *socket, std::move(write.request), write.entries);
    verdict = co_await std::move(sending);
  }
  if (!verdict) co_return platform::unexpected(std::move(verdict).error());

  hand_out_results(span, std::move(write.senders), std::move(verdict->results));
  auto telling = tell_callback(span, config, std::move(write.completions));
  co_await std::move(telling);
  if (verdict->refusal) co_return platform::unexpected(std::move(*verdict->refusal));
  co_return core::ClientResult<void>{};
}

}  // namespace fluvio::producer
