// A JSON-RPC call as the bridge hands it to the client, its constructor and
// the strict reader of its JSON forms (command texts from the cluster).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/json.hpp"
#include "platform/result.hpp"

namespace corvale_hems_rpc {

struct RpcRequest {
  std::optional<std::uint64_t> id;  // the caller's own id; absent: the client assigns one
  std::string method;
  std::optional<nlohmann::json> params;

  // RpcRequest { id: None, method: "Energy.GetPowerBalance", params: None }
  std::string debug() const;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// new_rpc_request refused the params: they were present but not an object.
struct RpcRequestError {
  // The only kind: InvalidParams(method, params).
  std::string method;
  nlohmann::json params;

  // "Invalid RPC Request parameters (not a string->value map): M:[1,2]"
  std::string display() const;
  // InvalidParams("M", Array [Number(1), Number(2)])
  std::string debug() const;
  friend bool operator==(const RpcRequestError&, const RpcRequestError&) = default;
};

// A request without an id; params must be absent or a JSON object.
platform::Result<RpcRequest, RpcRequestError> new_rpc_request(
    std::string method, std::optional<nlohmann::json> params = std::nullopt);

// Reads a text that holds exactly one RpcRequest in its object or
// three-element array form, with only whitespace around it. The method must
// be a string without escapes (it is used exactly as written); a duplicate
// member, a value nested 128 levels deep or anything after the value fails.
platform::Result<RpcRequest, JsonError> parse_rpc_request(std::string_view text);

}  // namespace corvale_hems_rpc
