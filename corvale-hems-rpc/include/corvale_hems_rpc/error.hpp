// The one error value of the client's public operations.
#pragma once

#include <string>
#include <variant>

#include "corvale_hems_rpc/json.hpp"
#include "corvale_hems_rpc/rpc/response.hpp"
#include "corvale_hems_rpc/talvik.hpp"
#include "platform/io_error.hpp"

namespace corvale_hems_rpc {

// Pairs a kind with the payload that belongs to it. The constructor is private and the factories
// are the way to build a value, so a new kind needs its own factory and, if it carries data, an
// alternative in Payload.
class RpcClientError {
 public:
  enum class Kind {
    Io,
    Json,
    Timeout,
    ConnectionAttemptsExceeded,
    Response,
    InvalidRequest,
    QueueSendError
  };

  // The attempt limit of the handshake, shown in ConnectionAttemptsExceeded.
  static constexpr unsigned kConnectionAttempts = 10;

  static RpcClientError io(platform::IoError e) { return {Kind::Io, std::move(e)}; }
  static RpcClientError json(JsonError e) { return {Kind::Json, std::move(e)}; }
  // Timeout has nothing to carry, so the payload is monostate.
  static RpcClientError timeout() { return {Kind::Timeout, std::monostate{}}; }
  static RpcClientError connection_attempts_exceeded() {
    return {Kind::ConnectionAttemptsExceeded, std::monostate{}};
  }
  static RpcClientError response(TalvikResponse r) { return {Kind::Response, std::move(r)}; }
  static RpcClientError invalid_request(RpcRequestError e) {
    return {Kind::InvalidRequest, std::move(e)};
  }
  static RpcClientError queue_send_error(std::string text) {
    return {Kind::QueueSendError, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The reply carried by Response.
  const TalvikResponse* response_payload() const { return std::get_if<TalvikResponse>(&payload_); }

  std::string display() const;
  // Timeout, Response(TalvikResponse { .. }), QueueSendError("sending on a closed channel"), ...
  std::string debug() const;

  // Compares kind and payload. Two Response errors are equal even when their replies hold
  // different backlog shares, because BacklogShare always compares equal.
  friend bool operator==(const RpcClientError&, const RpcClientError&) = default;

 private:
  using Payload = std::variant<std::monostate, platform::IoError, JsonError, TalvikResponse,
                               RpcRequestError, std::string>;
  // Not explicit, because the factories return braced lists that convert through it.
  RpcClientError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  // Its active alternative follows from kind_; response_payload relies on the type alone and
  // yields null for every kind but Response.
  Payload payload_;
};

}  // namespace corvale_hems_rpc
