// A simulated Fluvio peer on loopback: the network layer that the simulated
// controller and SPUs (sim_cluster.hpp) are built on, also used alone by the
// transport tests. It accepts connections, cuts request frames, answers the
// version query from a configurable API table, dispatches every other
// request by API key to a handler, keeps a log of the requests, and lets a
// test inject faults (close, half-close, silence, garbage, frames cut short,
// delays, held replies, a listener that stops and starts again). Handlers
// may answer at once, later, out of order, or many times.
//
//   testbed::SimPeer peer;
//   peer.on(1002, [](const auto& conn, const testbed::SimRequest& r) {
//     conn->reply_message(r, fluvio::codec::FetchOffsetsResponse{});
//   });
//   ... connect a client to peer.address() ...
//   auto req = peer.next_request(5s);  // the version query, then the others
//
// Threads: the peer's own thread accepts, reads, dispatches and runs every
// handler (and what post() and when_drained() hand it), and closes. No
// lock of the peer is held while a handler runs, so a handler may call
// into the peer and its connections. Every public member of SimPeer and
// SimConnection may be called from any thread, also from several at once;
// stop_listening() and start_listening() wait for the peer's thread, and
// the destructor joins it, so those three not from a handler.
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

namespace testbed {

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

class SimPeer;

// A response frame as it goes on the wire: count, correlation id, body.
std::vector<std::uint8_t> response_frame(std::int32_t correlation_id,
                                         std::span<const std::uint8_t> body);

// One accepted connection. Writes go to the socket on the calling thread
// when nothing is queued before them, and otherwise queue for the peer's
// thread; either way they go out in the order they were made. What a
// handler writes goes out as the handler returns. Closing and half-closing
// run on the peer's thread. Once the peer is gone the members do nothing.
class SimConnection {
 public:
  // A response frame: correlation id, then body.
  void reply(std::int32_t correlation_id, std::vector<std::uint8_t> body);
  // A response message encoded by the codec at the request's version.
  template <class Resp>
  void reply_message(const SimRequest& to, const Resp& response) {
    reply_message(to.correlation_id, to.api_version, response);
  }
  template <class Resp>
  void reply_message(std::int32_t correlation_id, std::int16_t version, const Resp& response) {
    std::vector<std::uint8_t> body;
    auto r = fluvio::codec::encode(response, body, version);
    if (r) reply(correlation_id, std::move(body));
  }
  void reply_after(std::chrono::milliseconds delay, std::int32_t correlation_id,
                   std::vector<std::uint8_t> body);
  // One frame with the given payload (its count is added).
  void send_frame(std::vector<std::uint8_t> payload);
  // Bytes as they are, for garbage and frames cut short.
  void write_raw(std::vector<std::uint8_t> bytes);
  // Bytes as they are, shared and never copied: a frame sent many times
  // (see response_frame) costs the peer no copy per send.
  void write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  // Pieces that go out back to back, in one gathering write where the
  // socket takes them, none copied: a frame whose parts are kept apart (a
  // fetch response's stored batches).
  void write_pieces(std::span<const std::shared_ptr<const std::vector<std::uint8_t>>> pieces);
  void shutdown_send();  // half-close: the client sees the end of its stream
  void close();          // after what is queued has been written
  void close_now();      // drops what is queued
  // Bytes queued and not yet written to the socket (a client that does not
  // read makes this grow).
  std::size_t queued_bytes() const;
  // Runs f on the peer's thread once the queue is empty (at once if it is).
  void when_drained(std::function<void()> f);
  bool is_closed() const;
  std::size_t index() const { return index_; }
  int fd() const { return fd_; }

  struct Impl;
  SimConnection(std::weak_ptr<Impl> impl, std::size_t index, int fd)
      : impl_(std::move(impl)), index_(index), fd_(fd) {}

 private:
  std::weak_ptr<Impl> impl_;
  std::size_t index_;
  int fd_;
};

class SimPeer {
 public:
  using Handler = std::function<void(const std::shared_ptr<SimConnection>&, const SimRequest&)>;

  // port 0: any free port of 127.0.0.1.
  explicit SimPeer(std::uint16_t port = 0);
  ~SimPeer();  // NOLINT(bugprone-exception-escape): see its definition
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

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
  // Requests of this key (the version query included) are logged but held
  // back from their handler until release_held() or hold(key, false).
  void hold(std::uint16_t api_key, bool held = true);
  // Hands every held request to its handler, in arrival order.
  void release_held();
  std::size_t held_count() const;

  // Every request seen (version queries included), in arrival order; each
  // is taken once.
  std::optional<SimRequest> next_request(std::chrono::milliseconds timeout);
  // The whole log, not consumed; for_key 0xFFFF means every key.
  std::vector<SimRequest> requests(std::uint16_t for_key = 0xFFFF) const;
  // The log from entry `from` on (every key).
  std::vector<SimRequest> requests_since(std::size_t from) const;
  // Waits until the log holds at least n requests of the key.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout,
                         std::uint16_t for_key = 0xFFFF) const;
  // false: keep no log and no next_request queue (long benchmarks).
  void keep_requests(bool keep);

  // The i-th accepted connection, waiting up to timeout for it.
  std::shared_ptr<SimConnection> connection(std::size_t index, std::chrono::milliseconds timeout);
  std::size_t connection_count() const;
  // Connections not closed yet, by either side.
  std::vector<std::shared_ptr<SimConnection>> open_connections() const;
  // Closes every open connection at once (queued writes are dropped).
  void close_connections();
  // Writes bytes to every open connection.
  void write_raw_to_all(std::vector<std::uint8_t> bytes);

  // Closes the listener (connects are then refused) and opens it again on
  // the same port.
  void stop_listening();
  bool start_listening();

  // Runs f on the peer's thread, after the work already queued there.
  void post(std::function<void()> f);

  struct State;

 private:
  struct Runtime;
  std::unique_ptr<Runtime> rt_;  // the io_context and its thread, apart from the state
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

}  // namespace testbed
