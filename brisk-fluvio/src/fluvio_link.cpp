#include "brisk_fluvio/fluvio_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "brisk_fluvio/connect.hpp"
#include "fluvio/consumer/consumer.hpp"
#include "fluvio/producer/producer.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/strand.hpp"

namespace brisk_fluvio {

namespace asio = boost::asio;
using fluvio::core::FluvioClient;

namespace {

using Connected = fluvio::core::AnyResult<std::shared_ptr<FluvioClient>>;

asio::awaitable<Connected> attempt_connect(std::string addr) {
  // Named first: g++ 12 can destroy a temporary inside a co_await twice.
  auto config = connect_config(addr);
  co_return co_await fluvio::core::connect_cluster(config);
}

using LinkResult = platform::Result<void, FluvioLinkError>;
using OpenResult = platform::Result<std::unique_ptr<CommandStream>, FluvioLinkError>;

// The consumer's merged stream as the command loop sees it. Taken only by the
// command loop; released on the client's executor, where its pumps run.
class ConsumerCommands : public CommandStream {
 public:
  ConsumerCommands(fluvio::consumer::ConsumerStream stream, asio::any_io_executor ex)
      : stream_(std::make_unique<fluvio::consumer::ConsumerStream>(std::move(stream))),
        ex_(std::move(ex)) {}
  // Only allocating the release can throw; out of memory ends the process
  // here as anywhere else.
  ~ConsumerCommands() override {  // NOLINT(bugprone-exception-escape)
    if (stream_) {
      platform::spawn_detached(ex_, release(std::move(stream_)), kTarget,
                               "Releasing the command stream failed");
    }
  }

  std::optional<CommandItem> try_take() override {
    if (ended_ || !stream_) return std::nullopt;
    auto item = stream_->try_take();
    if (!item) return std::nullopt;
    if (!*item) {
      // Every partition has ended: the branch is left out from now on.
      ended_ = true;
      return std::nullopt;
    }
    if (auto* record = std::get_if<fluvio::consumer::ConsumedRecord>(&**item)) {
      return CommandItem(CommandRecord{std::string(record->record.value.as_text()),
                                       record->partition, record->offset});
    }
    return CommandItem(CommandError{std::get<fluvio::codec::ErrorCode>(**item).display()});
  }
  bool watch(const platform::WaiterPtr& w, const asio::any_io_executor& ex) override {
    if (ended_ || !stream_) return false;
    return stream_->select_branch().watch(w, ex);
  }
  void unwatch(const platform::WaiterPtr& w) override {
    if (stream_) stream_->select_branch().unwatch(w);
  }
  void limit_commits(std::uint32_t partition, std::optional<std::int64_t> last) override {
    if (!stream_) return;
    // Every partition of the topic is consumed, in order: the p-th manager is
    // partition p's.
    const auto& managers = stream_->offset_managers();
    if (partition < managers.size()) managers[partition]->limit_commits(last);
  }
  asio::awaitable<void> close() override {
    if (!stream_) co_return;
    auto releasing = release(std::move(stream_));
    co_await asio::co_spawn(ex_, std::move(releasing), asio::use_awaitable);
  }

 private:
  // Releasing commits the offsets taken so far (the offset tasks send it).
  static asio::awaitable<void> release(std::unique_ptr<fluvio::consumer::ConsumerStream> s) {
    s.reset();
    co_return;
  }

  std::unique_ptr<fluvio::consumer::ConsumerStream> stream_;
  asio::any_io_executor ex_;
  bool ended_ = false;
};

// The settings of every publication: a producer of its own with a fresh
// partitioner (so an unkeyed record lands in partition 0), the topic's
// compression, at-least-once with four retries.
fluvio::producer::TopicProducerConfig producer_settings() {
  fluvio::producer::TopicProducerConfig c;
  c.batch_size = 16384;
  c.max_request_size = 1048576;
  c.batch_queue_size = 100;
  c.linger = std::chrono::nanoseconds(0);
  c.timeout = std::chrono::milliseconds(1500);
  fluvio::transport::RetryPolicy retry;
  retry.max_retries = 4;
  retry.initial_delay = std::chrono::milliseconds(20);
  retry.strategy = fluvio::transport::BackoffKind::ExponentialBackoff;
  retry.max_delay = std::chrono::seconds(200);
  retry.timeout = std::chrono::seconds(300);
  c.delivery_semantic = retry;
  c.partitioner = std::make_shared<fluvio::producer::DefaultPartitioner>();
  c.compression.reset();
  c.isolation = fluvio::codec::Isolation::ReadUncommitted;
  c.smartmodules.clear();
  c.callback.reset();
  return c;
}

fluvio::consumer::ConsumerSettings command_consumer_settings() {
  auto built = fluvio::consumer::ConsumerSettingsBuilder()
                   .topic(kCommandTopic)
                   .consumer_id(kConsumerId)
                   .offset_start(fluvio::consumer::Offset::from_beginning(0))
                   .offset_strategy(fluvio::consumer::OffsetCommitMode::Auto)
                   .flush_period(std::chrono::seconds(10))
                   .isolation(fluvio::codec::Isolation::ReadUncommitted)
                   .build();
  // Topic and consumer id are set: the build cannot fail.
  return std::move(built).value();
}

// Runs on the client's executor.
asio::awaitable<LinkResult> publish(std::shared_ptr<FluvioClient> client, std::string topic,
                                    std::string text) {
  auto settings = producer_settings();
  auto made = co_await fluvio::producer::topic_producer_with_config(*client, topic, settings);
  if (!made)
    co_return LinkResult(
        platform::unexpected(FluvioLinkError::message_send(made.error().display())));
  auto sent = co_await made->send(std::nullopt, text);
  if (!sent)
    co_return LinkResult(
        platform::unexpected(FluvioLinkError::message_send(sent.error().display())));
  // Queued, not yet delivered: the flush tells.
  BRISK_INFO(kTarget, "Sent fluvio message to topic {}", topic);
  auto flushed = co_await made->flush();
  if (!flushed)
    co_return LinkResult(
        platform::unexpected(FluvioLinkError::message_send(flushed.error().display())));
  co_return LinkResult();
}

// Runs on the client's executor.
asio::awaitable<OpenResult> open_commands(std::shared_ptr<FluvioClient> client,
                                          asio::any_io_executor ex) {
  auto settings = command_consumer_settings();
  auto opened = co_await fluvio::consumer::open_consumer(*client, settings);
  if (!opened)
    co_return OpenResult(platform::unexpected(FluvioLinkError::consumer(opened.error().display())));
  std::unique_ptr<CommandStream> s =
      std::make_unique<ConsumerCommands>(std::move(opened).value(), std::move(ex));
  co_return OpenResult(std::move(s));
}

class FluvioLink : public ClusterLink {
 public:
  FluvioLink(std::shared_ptr<FluvioClient> client, asio::any_io_executor ex)
      : client_(std::move(client)), ex_(std::move(ex)) {}
  // The client's last handle goes on its own executor, where its tasks run.
  ~FluvioLink() override {  // NOLINT(bugprone-exception-escape): as ~ConsumerCommands
    asio::post(ex_, [client = std::move(client_)]() mutable { client.reset(); });
  }

  asio::awaitable<platform::Result<void, FluvioLinkError>> send_message(std::string topic,
                                                                        std::string text) override;
  asio::awaitable<platform::Result<std::unique_ptr<CommandStream>, FluvioLinkError>>
  open_command_stream() override;

 private:
  std::shared_ptr<FluvioClient> client_;
  asio::any_io_executor ex_;
};

// Cancelling the caller cancels the publication: the cancellation reaches it
// on its own strand, where it runs, and the producer it has made is released
// with whatever it still has under way.
asio::awaitable<LinkResult> FluvioLink::send_message(std::string topic, std::string text) {
  // co_spawn hands results back through a default-constructible value.
  auto publishing = platform::as_optional(publish(client_, std::move(topic), std::move(text)));
  auto strand = platform::strand_of(ex_);
  co_return *co_await asio::co_spawn(strand, std::move(publishing), asio::use_awaitable);
}

asio::awaitable<OpenResult> FluvioLink::open_command_stream() {
  auto opening = platform::as_optional(open_commands(client_, ex_));
  co_return std::move(*co_await asio::co_spawn(ex_, std::move(opening), asio::use_awaitable));
}

}  // namespace

fluvio::core::ClusterConnectConfig connect_config(const std::string& addr) {
  fluvio::core::ClusterConnectConfig config;
  config.address = addr;
  config.tls_mode = fluvio::core::TlsMode::Disabled;
  config.client_id.reset();
  config.prefer_private_spu_endpoint = false;
  return config;
}

std::shared_ptr<ClusterLink> make_fluvio_link(std::shared_ptr<FluvioClient> client,
                                              asio::any_io_executor cluster_executor) {
  return std::make_shared<FluvioLink>(std::move(client), std::move(cluster_executor));
}

std::shared_ptr<ClusterLink> connect_fluvio(platform::Runtime& cluster_runtime,
                                            const std::string& addr) {
  auto ex = cluster_runtime.executor();
  return connect_with_retries(
      addr,
      [&](const std::string& a) -> platform::Result<std::shared_ptr<ClusterLink>, std::string> {
        // A fresh attempt each time; a failed one leaves nothing behind.
        Connected connected = *cluster_runtime.block_on(platform::as_optional(attempt_connect(a)));
        if (!connected) return platform::unexpected(connected.error().display());
        return make_fluvio_link(std::move(connected).value(), ex);
      });
}

}  // namespace brisk_fluvio
