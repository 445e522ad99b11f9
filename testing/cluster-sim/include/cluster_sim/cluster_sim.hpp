// A simulated Fluvio cluster peer on loopback, for tests, the demo and the
// benchmarks. This is its network layer: it accepts connections, cuts
// request frames, answers the version query from a configurable API table,
// dispatches every other request by API key to a handler, and lets a test
// inject faults (close, half-close, silence, garbage, frames cut short,
// delays). Handlers may answer at once, later, out of order, or many times.
//
// Everything runs on the simulator's own thread; every public member is
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fluvio/codec/api_versions.hpp"
#include "fluvio/codec/codec.hpp"
#include "fluvio/codec/envelope.hpp"
#include "testing/wire_peer.hpp"

namespace testing {

// One request as the peer received it.
struct SimRequest {
  std::uint16_t api_key = 0;
  std::int16_t api_version = 0;
  std::int32_t correlation_id = 0;
  std::string client_id;
  std::vector<std::uint8_t> body;   // after the header
  std::vector<std::uint8_t> frame;  // the whole frame, count included
  std::size_t connection = 0;       // index of the connection it came on
};

using ApiVersionEntry = fluvio::codec::ApiVersionKey;

class ClusterSim;

class SimConnection {
 public:
  // A response frame: correlation id, then body.
  void reply(std::int32_t correlation_id, std::vector<std::uint8_t> body);
  // A response message encoded by the codec at the request's version.
  template <class Resp>
  void reply_message(const SimRequest& to, const Resp& response) {
    std::vector<std::uint8_t> body;
    auto r = fluvio::codec::encode(response, body, to.api_version);
    if (r) reply(to.correlation_id, std::move(body));
  }
  void reply_after(std::chrono::milliseconds delay, std::int32_t correlation_id,
                   std::vector<std::uint8_t> body);
  // One frame with the given payload (its count is added).
  void send_frame(std::vector<std::uint8_t> payload);
  // Bytes as they are, for garbage and frames cut short.
  void write_raw(std::vector<std::uint8_t> bytes);
  void shutdown_send();  // half-close: the client sees the end of its stream
  void close();
  std::size_t index() const { return index_; }
  int fd() const;

  struct Impl;
  explicit SimConnection(std::shared_ptr<Impl> impl, std::size_t index)
      : impl_(std::move(impl)), index_(index) {}

 private:
  std::shared_ptr<Impl> impl_;
  std::size_t index_;
};

class ClusterSim {
 public:
  using Handler = std::function<void(const std::shared_ptr<SimConnection>&, const SimRequest&)>;

  ClusterSim();
  ~ClusterSim();
  ClusterSim(const ClusterSim&) = delete;
  ClusterSim& operator=(const ClusterSim&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:{port}"

  // The answer to the version query (API key 18). By default it lists the
  // APIs the client uses at the versions it prefers, platform "0.11.0".
  void set_api_versions(std::vector<ApiVersionEntry> table, std::string platform_version,
                        fluvio::codec::ErrorCode error_code = {});
  // false: accept connections and never answer the version query.
  void answer_versions(bool answer);
  // Handler for one API key; requests without a handler get no answer.
  void on(std::uint16_t api_key, Handler handler);
  // Stop reading requests from every connection (their bytes pile up in
  // the kernel) until called with false.
  void pause_reading(bool paused);

  // Every request seen (version queries included), in arrival order.
  std::optional<SimRequest> next_request(std::chrono::milliseconds timeout);
  // The i-th accepted connection, waiting up to timeout for it.
  std::shared_ptr<SimConnection> connection(std::size_t index, std::chrono::milliseconds timeout);
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A request frame at the byte level: count, header, body. For tests and
// benchmarks that exercise the transport below the message types.
std::vector<std::uint8_t> request_frame(std::uint16_t api_key, std::int16_t api_version,
                                        std::int32_t correlation_id, const std::string& client_id,
                                        std::span<const std::uint8_t> body);

// A request body decoded by the codec at the version the request came at.
template <class R>
fluvio::codec::Result<R> decode_request(const SimRequest& req) {
  fluvio::codec::Reader r(std::span<const std::uint8_t>(req.body));
  return fluvio::codec::decode_from<R>(r, req.api_version);
}

}  // namespace testing
