/*
 * Turns an RPC client error into text: display() gives a message to read, debug() a nested form
 * that names the kind and its payload. Both switch on kind_ and then fetch the payload with
 * std::get, so kind_ and the alternative held in payload_ must agree, or std::get throws
 * std::bad_variant_access. A new kind needs a case in both switches, or it comes out as an empty
 * string.
 */
#include "corvale_hems_rpc/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace corvale_hems_rpc {

std::string RpcClientError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO Error: " + std::get<platform::IoError>(payload_).display();
    case Kind::Json: return "JSON Error: " + std::get<JsonError>(payload_).display();
    case Kind::Timeout: return "Writing/Reading with Tavlik Timeout";
    case Kind::ConnectionAttemptsExceeded:
      // The count is the compile-time limit kConnectionAttempts, not a number stored in the error.
      return fmt::format("Failed to connect to Talvik in {} attempts", kConnectionAttempts);
    case Kind::Response: return "Response Error: " + std::get<TalvikResponse>(payload_).debug();
    case Kind::InvalidRequest:
      return "Invalid Request: " + std::get<RpcRequestError>(payload_).display();
    case Kind::QueueSendError:
      return "Queue Send Error, no receiver left: " + std::get<std::string>(payload_);
  }
  return {};
}

std::string RpcClientError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + std::get<platform::IoError>(payload_).debug() + ")";
    case Kind::Json: return "Json(" + std::get<JsonError>(payload_).debug() + ")";
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionAttemptsExceeded: return "ConnectionAttemptsExceeded";
    case Kind::Response: return "Response(" + std::get<TalvikResponse>(payload_).debug() + ")";
    case Kind::InvalidRequest:
      return "InvalidRequest(" + std::get<RpcRequestError>(payload_).debug() + ")";
    case Kind::QueueSendError:
      return "QueueSendError(" + platform::debug_str(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

}  // namespace corvale_hems_rpc
