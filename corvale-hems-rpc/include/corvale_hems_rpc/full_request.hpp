// The request as written to the energy server.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvale_hems_rpc {

struct FullRpcRequest {
  std::uint64_t id = 0;
  std::string method;
  std::optional<nlohmann::json> params;
  std::optional<std::string> token;

  // {"id":N,"method":"...","params":<value|null>,"token":<string|null>}: compact,
  // keys in this order, members of objects inside params sorted by name.
  std::string to_json() const;

  // FullRpcRequest { id: 1, method: "JSONRPC.Hello", params: Some(Object {..}), token: None }.
  // The token is a credential, so log lines show only whether it is present.
  std::string debug() const;
};

}  // namespace corvale_hems_rpc
