// A controller for the client core's tests: the simulated cluster's network
// layer with the watch requests it received kept per kind, so a test can
// push full and partial updates to every watch of a kind.
#pragma once

#include <mutex>

#include "cluster_sim/sim_peer.hpp"
#include "core_fixture.hpp"
#include "fluvio/core/client.hpp"
#include "testing/watch_reverse.hpp"

namespace core_test {

struct Watch {
  std::shared_ptr<testbed::SimConnection> conn;
  testbed::SimRequest request;
};

class WatchController {
 public:
  WatchController() {
    sim.on(1004,
           [this](const std::shared_ptr<testbed::SimConnection>& c, const testbed::SimRequest& r) {
             auto req = testbed::decode_request<codec::ObjectApiWatchRequest>(r);
             if (!req) return;
             std::lock_guard l(mu_);
             watches_.push_back(Watch{c, r});
             labels_.push_back(req->inner.ty);
           });
  }

  std::vector<std::string> labels() const {
    std::lock_guard l(mu_);
    return labels_;
  }
  std::size_t watch_count() const {
    std::lock_guard l(mu_);
    return watches_.size();
  }

  // The update to every watch of its kind.
  template <class Kind>
  void push(const codec::WatchUpdate<Kind>& update) {
    for (auto& w : watches_of(std::string(Kind::kLabel)))
      w.conn->reply_message(w.request, codec::watch_response(update, w.request.api_version));
  }
  // Any response to the n-th watch of a kind.
  void push_response(const std::string& label, const codec::ObjectApiWatchResponse& response,
                     std::size_t n = 0) {
    auto ws = watches_of(label);
    ws.at(n).conn->reply_message(ws.at(n).request, response);
  }
  void push_raw(const std::string& label, std::vector<std::uint8_t> body, std::size_t n = 0) {
    auto ws = watches_of(label);
    ws.at(n).conn->reply(ws.at(n).request.correlation_id, std::move(body));
  }

  template <class Kind>
  void full_sync(std::vector<codec::MetadataObject<Kind>> objects) {
    codec::WatchUpdate<Kind> u;
    u.all_objects = std::move(objects);
    push(u);
  }

  std::vector<Watch> watches_of(const std::string& label) const {
    std::lock_guard l(mu_);
    std::vector<Watch> out;
    for (std::size_t i = 0; i < watches_.size(); ++i)
      if (labels_[i] == label) out.push_back(watches_[i]);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Watch> watches_;
  std::vector<std::string> labels_;

 public:
  // Last, so that it stops (and no handler runs any more) before the
  // members above go.
  testbed::SimPeer sim;
};

inline asio::awaitable<fluvio::core::AnyResult<std::shared_ptr<fluvio::core::FluvioClient>>>
connect_to(std::string address, std::chrono::milliseconds socket_wait = 10s) {
  fluvio::core::ClusterConnectConfig config;
  config.address = std::move(address);
  config.socket_wait = socket_wait;
  auto connecting = fluvio::core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

}  // namespace core_test
