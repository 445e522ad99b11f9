#include "corvale_hems_rpc/json.hpp"

#include "platform/debug.hpp"

namespace corvale_hems_rpc {

std::string JsonError::debug() const {
  return platform::DebugStruct("Error")
      .field("message", platform::debug_str(message))
      .field("eof", eof ? "true" : "false")
      .finish();
}

std::string compact_json(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_debug(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null: return "Null";
    case V::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float: return "Number(" + compact_json(v) + ")";
    case V::string: return "String(" + platform::debug_str(v.get_ref<const std::string&>()) + ")";
    case V::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "]";
    }
    case V::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += platform::debug_str(k) + ": " + json_debug(e);
      }
      return out + "}";
    }
    default: return "Null";
  }
}

}  // namespace corvale_hems_rpc
