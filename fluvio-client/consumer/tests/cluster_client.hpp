// A cluster client of the consumer tests and a consumer opened on it, each
// as one coroutine for TestRuntime::run.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fluvio/consumer/consumer.hpp"
#include "test_runtime.hpp"

namespace consumer_test {

inline asio::awaitable<fluvio::core::AnyResult<std::shared_ptr<fluvio::core::FluvioClient>>>
connect_client(std::string address,
               std::chrono::milliseconds socket_wait = std::chrono::seconds(10)) {
  fluvio::core::ClusterConnectConfig config;
  config.address = std::move(address);
  config.socket_wait = socket_wait;
  auto connecting = fluvio::core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

inline asio::awaitable<fluvio::core::AnyResult<fluvio::consumer::ConsumerStream>> open(
    std::shared_ptr<fluvio::core::FluvioClient> client, fluvio::consumer::ConsumerSettings settings,
    platform::TaskTracker tasks) {
  auto opening = fluvio::consumer::open_consumer(*client, std::move(settings), std::move(tasks));
  co_return co_await std::move(opening);
}

}  // namespace consumer_test
