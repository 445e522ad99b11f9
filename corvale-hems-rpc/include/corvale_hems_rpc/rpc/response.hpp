// One message of the energy server: a reply to a request or a notification
// (the two share this shape; only the dispatch tells them apart by its id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/json.hpp"
#include "platform/result.hpp"

namespace corvale_hems_rpc {

enum class ResponseStatus { Success, Error, Unauthorized };

// The variant's name: Success, Error, Unauthorized.
std::string_view debug(ResponseStatus s);
// The JSON text: "success", "error", "unauthorized".
std::string_view json_text(ResponseStatus s);

struct TalvikResponse {
  std::uint64_t id = 0;
  std::optional<ResponseStatus> status;
  std::optional<std::string> notification;
  std::optional<nlohmann::json> params;  // never holds null: null reads as absent
  std::optional<std::string> error;

  // TalvikResponse { id: 7, status: Some(Success), notification: None, params: None, error: None }
  std::string debug() const;
  friend bool operator==(const TalvikResponse&, const TalvikResponse&) = default;
};

// Reads one TalvikResponse starting at `pos` (leading whitespace allowed).
// An error's line and column count from the start of `in`; pass the line
// position of `pos` when reading a long text value by value.
// On success `pos` is moved just past the value. The error's `eof` flag marks
// an input that ended inside the value.
// `where` is the line position of `pos` in `in`.
platform::Result<TalvikResponse, JsonError> read_talvik_response(
    std::string_view in, std::size_t& pos, std::optional<TextPosition> where = {});

// One element of a reader pass that did not read as a message.
struct ResponseParseError {
  JsonError error;
  // "Error parsing the json slice: <reader error>"
  std::string display() const { return "Error parsing the json slice: " + error.message; }
  friend bool operator==(const ResponseParseError&, const ResponseParseError&) = default;
};

}  // namespace corvale_hems_rpc
