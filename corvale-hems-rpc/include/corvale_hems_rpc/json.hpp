// JSON helpers shared by the client's messages: the reader's error value, the
// compact text form and the structural debug form of a JSON value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// Line (1-based) and the offset where it starts, of some place in a text.
struct TextPosition {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Moves past `bytes`, which start at offset `at` of the text.
  void advance(std::string_view bytes, std::size_t at) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        ++line;
        line_start = at + i + 1;
      }
    }
  }
};

// Compact JSON text; object members come out in ascending byte order of their
// names (nlohmann::json keeps them sorted). Never throws on odd bytes.
std::string compact_json(const nlohmann::json& v);
// The same after what `out` holds: a request of a megabyte is written once.
void append_compact_json(std::string& out, const nlohmann::json& v);

// Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}
std::string json_debug(const nlohmann::json& v);

}  // namespace corvale_hems_rpc
