// A strict, single-pass JSON reader over a byte buffer. It reads in stream
// order, so the first fault it meets decides the error: an input that runs
// out inside a value is an early end (more bytes may complete it), anything
// else is final. Values the caller does not want are skipped without
// recursion, so a skipped member may nest to any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/json.hpp"

namespace corvale_hems_rpc::detail {

// Thrown inside the reader only; the public readers turn it into a JsonError.
struct JsonFailure {
  JsonError error;
};

class JsonReader {
 public:
  // Containers that may be open at once; opening one more is an error.
  static constexpr int kMaxDepth = 127;

  // `where` is the line position of `pos`, so that an error's line and
  // column come from the bytes after it alone.
  explicit JsonReader(std::string_view in, std::size_t pos = 0, TextPosition where = {})
      : in_(in), pos_(pos), start_(pos), where_(where) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }
  // The next byte, or -1 at the end of the input.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  void bump() { ++pos_; }
  void skip_ws();

  [[noreturn]] void fail(std::string_view what) const;
  [[noreturn]] void fail_eof(std::string_view what) const;
  [[noreturn]] void invalid_type(std::string_view unexpected, std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view unexpected, std::string_view expected) const;
  [[noreturn]] void invalid_length(std::size_t n, std::string_view expected) const;
  [[noreturn]] void missing_field(std::string_view name) const;
  [[noreturn]] void duplicate_field(std::string_view name) const;

  // Reads the value at the current position only to name it in an
  // invalid-type error ("string \"x\"", "integer `5`", "map", ...).
  std::string describe_value();

  // At '"': the decoded text; `escaped` tells whether it held an escape.
  std::string read_string(bool* escaped = nullptr);
  // Any value as a DOM; `depth` containers are already open around it.
  nlohmann::json read_value(int depth);
  // Any well-formed value, discarded.
  void skip_value();

  struct Number {
    enum Kind { Unsigned, Negative, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  Number read_number();
  // An integer from 0 to 2^64-1; anything else is an invalid type or value.
  std::uint64_t read_u64();
  // Any value as a DOM; JSON null reads as absent.
  std::optional<nlohmann::json> read_opt_value(int depth);
  void read_literal(std::string_view word);

  // Member loop of an object whose '{' was just consumed: calls
  // on_key(std::string) with the reader placed at the member's value.
  template <class F>
  void read_members(F&& on_key) {
    skip_ws();
    if (peek() == '}') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string");
      std::string key = read_string();
      expect_colon();
      on_key(std::move(key));
      if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`")) return;
    }
  }
  // Element loop of an array whose '[' was just consumed: calls on_elem(index)
  // with the reader placed at the element.
  template <class F>
  void read_elements(F&& on_elem) {
    skip_ws();
    if (peek() == ']') {
      bump();
      return;
    }
    for (std::size_t i = 0;; ++i) {
      on_elem(i);
      if (!next_member(']', "EOF while parsing a list", "expected `,` or `]`")) return;
    }
  }

 private:
  void expect_colon();
  // After a member: true on ',', false on the closing byte.
  bool next_member(char close, std::string_view eof_what, std::string_view what);
  void scan_string(std::string* out, bool* escaped);
  unsigned read_hex4();
  // Where the error is placed: at the byte the reader stopped at, or at the
  // end of an input that ended too soon.
  enum class ErrorAt { StopByte, EndOfInput };
  JsonError make_error(std::string_view what, ErrorAt at) const;

  std::string_view in_;
  std::size_t pos_;
  std::size_t start_;
  TextPosition where_;
};

}  // namespace corvale_hems_rpc::detail
