/*
 * Writes nlohmann values as compact JSON and as debug text. compact_json and append_compact_json
 * both run append_json, which walks the value recursively and appends to one buffer, handing
 * floating-point numbers and invalid UTF-8 to nlohmann's own serializer. json_debug is a separate
 * walk that names the type of each value and borrows compact_json for numbers. Both walks use call
 * stack in proportion to the nesting.
 */
#include "corvale_hems_rpc/json.hpp"

#include <charconv>
#include <cstdint>

#include "platform/debug.hpp"
#include "platform/plain_run.hpp"
#include "platform/utf8.hpp"

namespace corvale_hems_rpc {

std::string JsonError::debug() const {
  return platform::DebugStruct("Error")
      .field("message", platform::debug_str(message))
      .field("eof", eof ? "true" : "false")
      .finish();
}

namespace {

// An indent of -1 keeps the output on one line, false leaves non-ASCII text unescaped, and the
// replace handler puts U+FFFD in place of bad bytes where the default would throw.
std::string dump_of(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's escaping of valid UTF-8 text, with the runs of bytes it leaves
// as they are copied at once: its own serializer goes a byte at a time,
// which for a command carrying a megabyte of text was most of its cost.
void append_string(std::string& out, const std::string& s) {
  if (!platform::utf8_valid(s)) {
    // Bad bytes are replaced as nlohmann does it; such text is rare.
    out += dump_of(nlohmann::json(s));
    return;
  }
  out += '"';
  platform::append_escaped<platform::Plain::Json>(out, s, [](std::string& out, unsigned char c) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[] = {'\\',
                          'u',
                          '0',
                          '0',
                          platform::kLowerHexDigits[c >> 4],
                          platform::kLowerHexDigits[c & 15]};
        out.append(u, sizeof u);
      }
    }
  });
  out += '"';
}

template <class T>
void append_number(std::string& out, T n) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, std::size_t(end - digits));
}

void append_json(std::string& out, const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::string: append_string(out, v.get_ref<const std::string&>()); return;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      // nlohmann's default object is an ordered map, so the members come out sorted by key and not
      // in the order they were added.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_json(out, e);
      }
      out += '}';
      return;
    }
    case V::null: out += "null"; return;
    case V::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case V::number_integer: append_number(out, v.get<std::int64_t>()); return;
    case V::number_unsigned: append_number(out, v.get<std::uint64_t>()); return;
    // Floating-point numbers end here and get nlohmann's formatting, which writes NaN and
    // infinities as null.
    default: out += dump_of(v);
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Keeps what out already holds, so a caller such as FullRpcRequest::to_json can fill one buffer
// without temporary strings.
void append_compact_json(std::string& out, const nlohmann::json& v) { append_json(out, v); }

std::string json_debug(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null: return "Null";
    case V::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float: return "Number(" + compact_json(v) + ")";
    case V::string: return "String(" + platform::debug_str(v.get_ref<const std::string&>()) + ")";
    // Elements are rendered recursively: [true,null] gives Array [Bool(true), Null].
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
