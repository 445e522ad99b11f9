// One message of the energy server: a reply to a request or a notification
// (the two share this shape; only the dispatch tells them apart by its id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// What a notification holds of the client's bound on notifications waiting
// for publication (NotificationBacklog) while it is on its way: given back
// when the last copy of the message goes, wherever that is. It is not part of
// the message: two messages compare equal whatever they hold.
struct BacklogShare {
  std::shared_ptr<void> held;
  friend bool operator==(const BacklogShare&, const BacklogShare&) { return true; }
};

struct TalvikResponse {
  std::uint64_t id = 0;
  std::optional<ResponseStatus> status;
  std::optional<std::string> notification;
  std::optional<nlohmann::json> params;  // never holds null: null reads as absent
  std::optional<std::string> error;
  BacklogShare share;  // empty but for a notification passed on by the client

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
