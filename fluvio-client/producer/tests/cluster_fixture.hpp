// A simulated cluster and a client connected to it, on a runtime of the
// client's own, for the producer's tests against the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../core/tests/core_fixture.hpp"
#include "cluster_sim/sim_cluster.hpp"
#include "fluvio/core/client.hpp"
#include "fluvio/producer/producer.hpp"
#include "platform/log_capture.hpp"
#include "producer_test_util.hpp"

namespace producer_test {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace core = fluvio::core;
using namespace std::chrono_literals;
using fluvio::producer::TopicProducer;
using fluvio::producer::TopicProducerConfig;

inline asio::awaitable<core::AnyResult<std::shared_ptr<core::FluvioClient>>> connect(
    std::string address, std::chrono::milliseconds socket_wait) {
  core::ClusterConnectConfig config;
  config.address = std::move(address);
  config.socket_wait = socket_wait;
  auto connecting = core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

// The bridge's pattern: a new producer, one record, flush, release. The
// first failure's text, or "" when the record was stored.
inline asio::awaitable<std::string> publish(std::shared_ptr<core::FluvioClient> client,
                                            std::string topic, std::string value,
                                            TopicProducerConfig config = {}) {
  auto creating = fluvio::producer::topic_producer_with_config(*client, topic, std::move(config));
  auto producer = co_await std::move(creating);
  if (!producer) co_return producer.error().display();
  auto sending = producer->send(std::nullopt, value);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent.error().display();
  auto flushing = producer->flush();
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return flushed.error().display();
  co_return std::string();
}

// The client's runtime lets every task end by itself before it goes: a
// task destroyed with the context would release connections while the
// context is being torn down.
using core_test::ClientRuntime;

template <class T>
T run(ClientRuntime& rt, asio::awaitable<T> a) {
  return rt.run(std::move(a), std::chrono::seconds(120));
}

class ClusterFixture {
 public:
  explicit ClusterFixture(testbed::SimCluster::Options options,
                          std::chrono::milliseconds socket_wait = 10s, int threads = 2)
      : rt(threads), cluster(std::move(options)) {
    auto c = run(rt, connect(cluster.address(), socket_wait));
    if (!c) {
      ADD_FAILURE() << "connect: " << c.error().display();
      return;
    }
    client = std::move(*c);
  }
  ~ClusterFixture() {
    client.reset();
    platform::log::set_sink(nullptr);
  }

  std::string publish(std::string topic, std::string value, TopicProducerConfig config = {}) {
    return run(
        rt, producer_test::publish(client, std::move(topic), std::move(value), std::move(config)));
  }

  // Produce requests that carried at least one partition entry.
  std::vector<codec::ProduceRequest> nonempty_requests(std::size_t spu = 0) {
    std::vector<codec::ProduceRequest> out;
    for (auto& r : cluster.spu(spu).produce_requests()) {
      if (!r.topics.empty() && !r.topics[0].partitions.empty()) out.push_back(std::move(r));
    }
    return out;
  }

  ClientRuntime rt;
  testbed::SimCluster cluster;
  std::shared_ptr<core::FluvioClient> client;
};

// A retry policy that gives up quickly.
inline fluvio::producer::RetryPolicy quick_policy(std::uint64_t retries = 2,
                                                  std::chrono::milliseconds timeout = 30s) {
  fluvio::producer::RetryPolicy p;
  p.max_retries = retries;
  p.initial_delay = 1ms;
  p.max_delay = 10ms;
  p.timeout = timeout;
  p.strategy = fluvio::producer::BackoffKind::FixedDelay;
  return p;
}

using core_test::eventually;

inline bool logged(const platform::log::CaptureSink& sink, platform::log::Level level,
                   const std::string& message) {
  for (const auto& r : sink.records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

}  // namespace producer_test
