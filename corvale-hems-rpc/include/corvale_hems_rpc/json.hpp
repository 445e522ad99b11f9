// JSON helpers shared by the client's messages: the reader's error value, the
// compact text form and the structural debug form of a JSON value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvale_hems_rpc {

// An error of the strict JSON reader. `eof` tells an input that ended inside a
// value (more bytes may complete it) from every other, final, error.
struct JsonError {
  std::string message;  // ends with "at line L column C" where the reader met it
  bool eof = false;

  const std::string& display() const { return message; }
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Compact JSON text; object members come out in ascending byte order of their
// names (nlohmann::json keeps them sorted). Never throws on odd bytes.
std::string compact_json(const nlohmann::json& v);

// Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}
std::string json_debug(const nlohmann::json& v);

}  // namespace corvale_hems_rpc
