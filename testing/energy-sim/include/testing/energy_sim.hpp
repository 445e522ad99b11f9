// A simulated energy server for tests, benchmarks and the demo. It listens on
// loopback and speaks the energy server's JSON-RPC: requests are JSON objects
// written back to back; every reply and notification is one JSON value
// {"id", "status", "notification", "params", "error"}.
//
// It answers "JSONRPC.Hello" with a configurable Hello reply, answers
// "Energy.GetPowerBalance" and any scripted method, pushes notifications on
// demand, injects faults (no reply, slow replies, replies out of order, a
// reply split over many TCP segments, several values in one segment, garbage,
// dropped or refused connections) and records every request it receives.
//
// Threads: it runs on a thread of its own, which accepts, reads, answers
// (the Behaviour functions run there) and writes. Every public member may
// be called from any other thread, also from several at once: the pushes,
// drop_connections(), stop_listening() and start_listening() hand their
// work to its thread and wait for it (so never from a Behaviour), the
// destructor joins it, and the settings, the port and the records are
// shared under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

class EnergySim {
 public:
  // The Hello replies it can give.
  enum class HelloKind {
    Valid,          // status success, both flags false
    SetupRequired,  // initialSetupRequired true
    AuthRequired,   // authenticationRequired true
    MissingUuid,    // params without "uuid": does not read as a Hello
    ErrorStatus,    // status "error"
    NoParams,       // status success without params
    NoReply,        // never answers the Hello
  };

  // What to do with one request of a method. `reply` builds the reply value
  // from the request (its "id" is filled in when missing); nullopt: no reply.
  struct Behaviour {
    std::function<std::optional<nlohmann::json>(const nlohmann::json& request)> reply;
    std::chrono::milliseconds delay{0};  // a slow reply
    bool drop_connection = false;        // close the connection instead of answering
  };

  struct Received {
    std::string text;        // the request's value (whitespace around it is in raw())
    nlohmann::json value;    // parsed
    std::size_t connection;  // 1 for the first accepted connection, and so on
  };

  // Listens on 127.0.0.1:`port` (0: an ephemeral port).
  explicit EnergySim(std::uint16_t port = 0);
  ~EnergySim();
  EnergySim(const EnergySim&) = delete;
  EnergySim& operator=(const EnergySim&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // --- replies ---
  void set_hello(HelloKind kind);
  // Answers the Hello only from the n-th Hello request on (1-based); earlier
  // ones get no reply.
  void answer_hello_from(std::size_t nth);
  void on(const std::string& method, Behaviour b);
  // A fixed reply {"id", "status", "params"} for a method.
  void reply_with(const std::string& method, const std::string& status,
                  std::optional<nlohmann::json> params);
  void no_reply(const std::string& method);
  void slow_reply(const std::string& method, std::chrono::milliseconds delay);
  // Holds back every reply to `method` ("*": to every method) by `delay`,
  // whatever the reply is; 0 ms ends it.
  void delay_replies(const std::string& method, std::chrono::milliseconds delay);
  // Collects the next `n` replies and writes them in reverse order in one
  // segment (out of order, several values per segment). 0 turns it off.
  void hold_replies(std::size_t n);
  // Writes every later value in pieces of `bytes`, each its own segment,
  // `gap` apart. 0 writes values whole.
  void split_writes(std::size_t bytes,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(2));

  // The Hello params it sends for HelloKind::Valid.
  static nlohmann::json hello_params();
  // The params of its Energy.GetPowerBalance reply.
  static nlohmann::json power_balance_params();

  // --- pushes, to every open connection ---
  void notify(const nlohmann::json& message);
  void send_raw(std::string bytes);
  void drop_connections();
  // Closes the listening socket and every connection: connects are refused.
  void stop_listening();
  // Listens again on the same port.
  void start_listening();

  // --- records ---
  std::vector<Received> requests() const;
  // The requests from the `from`-th (0-based) on.
  std::vector<Received> requests_since(std::size_t from) const;
  // Every byte received on connection `connection` (1-based), in order and
  // unchanged: what the client wrote, including anything between values.
  std::string raw(std::size_t connection) const;
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_connections(std::size_t accepted, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace testbed
