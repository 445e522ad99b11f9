/*
 * Reads one response from a JSON buffer, in either of two forms: an object with named members or
 * an array of five elements in fixed order. read_talvik_response picks the form from the first
 * byte after whitespace and passes one JsonReader down through the helpers, each of which leaves
 * it just past what it read. A fault at any level is thrown as JsonFailure and becomes the
 * returned error at that one outer point. The debug and json_text functions turn the parsed values
 * back into text.
 */
#include "corvale_hems_rpc/rpc/response.hpp"

#include <fmt/format.h>

#include "json_reader.hpp"
#include "platform/debug.hpp"

namespace corvale_hems_rpc {

using detail::JsonFailure;
using detail::JsonReader;

std::string_view debug(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::Success: return "Success";
    case ResponseStatus::Error: return "Error";
    case ResponseStatus::Unauthorized: return "Unauthorized";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "Success";
}

std::string_view json_text(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::Success: return "success";
    case ResponseStatus::Error: return "error";
    case ResponseStatus::Unauthorized: return "unauthorized";
  }
  return "success";
}

std::string TalvikResponse::debug() const {
  using platform::debug_opt;
  return platform::DebugStruct("TalvikResponse")
      .field("id", std::to_string(id))
      .field("status",
             debug_opt(status,
                       [](ResponseStatus s) { return std::string(corvale_hems_rpc::debug(s)); }))
      .field("notification", platform::debug_opt_str(notification))
      .field("params", debug_opt(params, [](const nlohmann::json& j) { return json_debug(j); }))
      .field("error", platform::debug_opt_str(error))
      .finish();
}

namespace {

constexpr std::string_view kResponseStruct = "struct TalvikResponse";
constexpr std::string_view kStruct5 = "struct TalvikResponse with 5 elements";
constexpr std::string_view kStatusVariants = "`success`, `error`, `unauthorized`";

std::optional<ResponseStatus> status_from(std::string_view s) {
  if (s == "success") return ResponseStatus::Success;
  if (s == "error") return ResponseStatus::Error;
  if (s == "unauthorized") return ResponseStatus::Unauthorized;
  return std::nullopt;
}

// Null gives an empty optional. A status is accepted as a plain string or as an object whose
// single key is the status and whose value is null; the names must match exactly, including case.
std::optional<ResponseStatus> read_status(JsonReader& r) {
  r.skip_ws();
  switch (r.peek()) {
    case 'n': r.read_literal("null"); return std::nullopt;
    case '"': {
      std::string s = r.read_string();
      if (auto v = status_from(s)) return v;
      r.fail(fmt::format("unknown variant `{}`, expected one of {}", s, kStatusVariants));
    }
    case '{': {
      // The one-member form {"error":null}.
      r.bump();
      r.skip_ws();
      if (r.at_end()) r.fail_eof("EOF while parsing an object");
      if (r.peek() != '"') r.invalid_value("map", "map with a single key");
      std::string s = r.read_string();
      auto v = status_from(s);
      if (!v) r.fail(fmt::format("unknown variant `{}`, expected one of {}", s, kStatusVariants));
      r.skip_ws();
      if (r.at_end()) r.fail_eof("EOF while parsing an object");
      if (r.peek() != ':') r.fail("expected `:`");
      r.bump();
      r.skip_ws();
      if (r.peek() != 'n') r.invalid_type(r.describe_value(), "unit variant");
      r.read_literal("null");
      r.skip_ws();
      if (r.at_end()) r.fail_eof("EOF while parsing an object");
      // A second member is refused here: in {"error":null,"id":1} the reader stands at the comma,
      // not at the closing brace.
      if (r.peek() != '}') r.invalid_value("map", "map with a single key");
      r.bump();
      return v;
    }
    default: r.invalid_type(r.describe_value(), "enum ResponseStatus");
  }
}

std::optional<std::string> read_opt_string(JsonReader& r) {
  r.skip_ws();
  if (r.peek() == 'n') {
    r.read_literal("null");
    return std::nullopt;
  }
  if (r.peek() != '"') r.invalid_type(r.describe_value(), "a string");
  return r.read_string();
}

TalvikResponse read_response_object(JsonReader& r) {
  TalvikResponse m;
  bool seen[5] = {};
  r.read_members([&](const std::string& key) {
    // The position in this list is the case number in the switch below and the index into seen, so
    // all three must change together.
    static constexpr std::string_view names[5] = {"id", "status", "notification", "params",
                                                  "error"};
    int idx = -1;
    for (int i = 0; i < 5; ++i)
      if (key == names[i]) idx = i;
    // Unknown members are passed over, but their values must still be well formed.
    if (idx < 0) {
      r.skip_value();
      return;
    }
    // Tracked apart from the value, so a repeated member is an error even when the first one was
    // null and left its field empty.
    if (seen[idx]) r.duplicate_field(names[idx]);
    seen[idx] = true;
    switch (idx) {
      case 0: m.id = r.read_u64(); break;
      case 1: m.status = read_status(r); break;
      case 2: m.notification = read_opt_string(r); break;
      // The depth is 1 because the response's own brace is already open and counts towards
      // kMaxDepth.
      case 3: m.params = r.read_opt_value(1); break;
      case 4: m.error = read_opt_string(r); break;
    }
  });
  // Only id is required; the other four members may be missing or null, with the same result.
  if (!seen[0]) {
    r.missing_field("id");
  }
  return m;
}

// Here position replaces the names, so nothing may be left out: an absent value has to be written
// as null.
TalvikResponse read_response_array(JsonReader& r) {
  TalvikResponse m;
  std::size_t count = 0;
  r.read_elements([&](std::size_t i) {
    switch (i) {
      case 0: m.id = r.read_u64(); break;
      case 1: m.status = read_status(r); break;
      case 2: m.notification = read_opt_string(r); break;
      case 3: m.params = r.read_opt_value(1); break;
      case 4: m.error = read_opt_string(r); break;
      // A sixth element fails before its value is read.
      default: r.fail("trailing characters");
    }
    // Set only after the element was read in full. For [7,null] it ends at 2, which the check
    // below reports as a length of 2; an empty array never runs the callback and reports 0.
    count = i + 1;
  });
  if (count < 5) r.invalid_length(count, kStruct5);
  return m;
}

}  // namespace

platform::Result<TalvikResponse, JsonError> read_talvik_response(
    std::string_view in, std::size_t& pos, std::optional<TextPosition> where) {
  // Without a position from the caller, the lines before pos are counted from the start of the
  // buffer. A caller that reads many values from one buffer passes its own position and avoids
  // that rescan.
  if (!where) {
    where.emplace();
    where->advance(in.substr(0, std::min(pos, in.size())), 0);
  }
  JsonReader r(in, pos, *where);
  try {
    r.skip_ws();
    if (r.at_end()) r.fail_eof("EOF while parsing a value");
    TalvikResponse m;
    switch (r.peek()) {
      case '{':
        r.bump();
        m = read_response_object(r);
        break;
      case '[':
        r.bump();
        m = read_response_array(r);
        break;
      default: r.invalid_type(r.describe_value(), kResponseStruct);
    }
    // Written only on success, so after an error the caller's pos still marks where reading began.
    // Bytes behind the value are left unread, which lets values follow each other in one buffer.
    pos = r.pos();
    return m;
  } catch (JsonFailure& f) {
    return platform::unexpected(std::move(f.error));
  }
}

}  // namespace corvale_hems_rpc
