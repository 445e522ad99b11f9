/*
 * Builds requests in two ways: new_rpc_request from a method and parameters already in memory, and
 * parse_rpc_request from JSON text. The text may be an object with named members or an array of
 * three elements, and the first byte after whitespace decides which reader runs. Both readers
 * share the helpers for id and method, and their faults travel as JsonFailure to
 * parse_rpc_request, which returns them as a JsonError.
 */
#include "corvale_hems_rpc/talvik.hpp"

#include <fmt/format.h>

#include "json_reader.hpp"
#include "platform/debug.hpp"

namespace corvale_hems_rpc {

using detail::JsonFailure;
using detail::JsonReader;

std::string RpcRequest::debug() const {
  return platform::DebugStruct("RpcRequest")
      .field("id", platform::debug_opt(id, [](std::uint64_t v) { return std::to_string(v); }))
      .field("method", platform::debug_str(method))
      .field("params",
             platform::debug_opt(params, [](const nlohmann::json& j) { return json_debug(j); }))
      .finish();
}

std::string RpcRequestError::display() const {
  return "Invalid RPC Request parameters (not a string->value map): " + method + ":" +
         compact_json(params);
}

std::string RpcRequestError::debug() const {
  return platform::debug_tuple("InvalidParams", {platform::debug_str(method), json_debug(params)});
}

platform::Result<RpcRequest, RpcRequestError> new_rpc_request(
    std::string method, std::optional<nlohmann::json> params) {
  // Absent parameters are fine, but an optional that holds a JSON null is not an object and is
  // refused. The error takes over both arguments, so its texts can show the rejected call.
  if (params && !params->is_object()) {
    return platform::unexpected(RpcRequestError{std::move(method), std::move(*params)});
  }
  // The id starts out empty; nothing here assigns one.
  return RpcRequest{std::nullopt, std::move(method), std::move(params)};
}

namespace {

constexpr std::string_view kRequestStruct = "struct RpcRequest";
constexpr std::string_view kStruct3 = "struct RpcRequest with 3 elements";

std::optional<std::uint64_t> read_opt_id(JsonReader& r) {
  r.skip_ws();
  if (r.peek() == 'n') {
    r.read_literal("null");
    return std::nullopt;
  }
  return r.read_u64();
}

// The method is used exactly as the command wrote it, so a string that needs
// unescaping is refused rather than rewritten.
std::string read_method(JsonReader& r) {
  r.skip_ws();
  if (r.peek() != '"') r.invalid_type(r.describe_value(), "a borrowed string");
  bool escaped = false;
  std::string s = r.read_string(&escaped);
  if (escaped) r.invalid_type("string " + platform::debug_str(s), "a borrowed string");
  return s;
}

RpcRequest read_request_object(JsonReader& r) {
  RpcRequest req;
  bool seen_id = false, seen_method = false, seen_params = false;
  r.read_members([&](const std::string& key) {
    if (key == "id") {
      // The flag, not the field, shows a repeat: a first id of null leaves req.id empty.
      if (seen_id) r.duplicate_field("id");
      seen_id = true;
      req.id = read_opt_id(r);
    } else if (key == "method") {
      if (seen_method) r.duplicate_field("method");
      seen_method = true;
      req.method = read_method(r);
    } else if (key == "params") {
      if (seen_params) r.duplicate_field("params");
      seen_params = true;
      // One container, the request itself, is already open around the value. Any JSON type is kept
      // here, unlike in new_rpc_request, and null reads as absent.
      req.params = r.read_opt_value(1);
    } else {
      r.skip_value();
    }
  });
  // A missing id or params leaves its field empty; only the method has to be there.
  if (!seen_method) r.missing_field("method");
  return req;
}

RpcRequest read_request_array(JsonReader& r) {
  RpcRequest req;
  std::size_t count = 0;
  r.read_elements([&](std::size_t i) {
    switch (i) {
      case 0: req.id = read_opt_id(r); break;
      case 1: req.method = read_method(r); break;
      case 2: req.params = r.read_opt_value(1); break;
      default: r.fail("trailing characters");
    }
    count = i + 1;
  });
  // All three positions must be filled, with null for an absent id or params: [null,"x"] fails
  // with a length of 2, while [null,"x",null] passes.
  if (count < 3) r.invalid_length(count, kStruct3);
  return req;
}

}  // namespace

platform::Result<RpcRequest, JsonError> parse_rpc_request(std::string_view text) {
  JsonReader r(text);
  try {
    r.skip_ws();
    if (r.at_end()) r.fail_eof("EOF while parsing a value");
    RpcRequest req;
    switch (r.peek()) {
      case '{':
        r.bump();
        req = read_request_object(r);
        break;
      case '[':
        r.bump();
        req = read_request_array(r);
        break;
      default: r.invalid_type(r.describe_value(), kRequestStruct);
    }
    // The text must hold exactly one request, so after it only whitespace may follow.
    r.skip_ws();
    if (!r.at_end()) r.fail("trailing characters");
    return req;
  } catch (JsonFailure& f) {
    return platform::unexpected(std::move(f.error));
  }
}

}  // namespace corvale_hems_rpc
