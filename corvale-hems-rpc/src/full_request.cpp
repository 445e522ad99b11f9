/*
 * Writes a request as one compact JSON object, or as a debug string. The JSON is built by hand in
 * a single buffer with a fixed key order, and append_compact_json adds the values in place.
 */
#include "corvale_hems_rpc/full_request.hpp"

#include "corvale_hems_rpc/json.hpp"
#include "platform/debug.hpp"

namespace corvale_hems_rpc {

std::string FullRpcRequest::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  append_compact_json(out, method);
  out += ",\"params\":";
  if (params) {
    append_compact_json(out, *params);
  } else {
    // Absent params are written as an explicit null, so the key is present either way.
    out += "null";
  }
  out += ",\"token\":";
  if (token) {
    append_compact_json(out, *token);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string FullRpcRequest::debug() const {
  // For the token just its presence is shown, while params are printed in full.
  return platform::DebugStruct("FullRpcRequest")
      .field("id", std::to_string(id))
      .field("method", platform::debug_str(method))
      .field("params",
             platform::debug_opt(params, [](const nlohmann::json& j) { return json_debug(j); }))
      .field("token", token ? "Some(<redacted>)" : "None")
      .finish();
}

}  // namespace corvale_hems_rpc
