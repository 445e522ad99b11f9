/*
 * Parses JSON text from in_ by recursive descent, with pos_ as the cursor that the methods share.
 * read_value builds a nlohmann value, skip_value checks and passes over one without building it,
 * and both rest on the same string, number and literal scanners. Errors are thrown as JsonFailure
 * with a line and column worked out from pos_, so a method must leave pos_ on the offending byte
 * before it calls fail. Input that merely ends too soon goes through fail_eof, which sets the eof
 * flag and so lets a caller tell it from malformed text.
 */
#include "json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "platform/debug.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace corvale_hems_rpc::detail {

using platform::utf8_step;
using platform::Utf8Step;

namespace {
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void JsonReader::skip_ws() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
}

JsonError JsonReader::make_error(std::string_view what, ErrorAt where) const {
  const bool eof = where == ErrorAt::EndOfInput;
  // Line and column of the byte the reader stopped at, counted as a text
  // editor does (column 0 only for an input that ended at a line start).
  std::size_t end = std::min(pos_ + (eof ? 0 : 1), in_.size());
  // Counting goes on from a copy of where_, the position that belongs to start_, so just the text
  // from start_ onward is scanned and the reader's own state is untouched.
  TextPosition at = where_;
  at.advance(in_.substr(start_, end - start_), start_);
  return JsonError{fmt::format("{} at line {} column {}", what, at.line, end - at.line_start), eof};
}

void JsonReader::fail(std::string_view what) const {
  throw JsonFailure{make_error(what, ErrorAt::StopByte)};
}
void JsonReader::fail_eof(std::string_view what) const {
  throw JsonFailure{make_error(what, ErrorAt::EndOfInput)};
}

void JsonReader::invalid_type(std::string_view unexpected, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
void JsonReader::invalid_value(std::string_view unexpected, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
void JsonReader::invalid_length(std::size_t n, std::string_view expected) const {
  fail(fmt::format("invalid length {}, expected {}", n, expected));
}
void JsonReader::missing_field(std::string_view name) const {
  fail(fmt::format("missing field `{}`", name));
}
void JsonReader::duplicate_field(std::string_view name) const {
  fail(fmt::format("duplicate field `{}`", name));
}

// Called after a key; leaves pos_ just past the colon, with whitespace before the value left to
// the next reader.
void JsonReader::expect_colon() {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (peek() != ':') fail("expected `:`");
  bump();
}

// Called after a member or element. Returns true past a comma and false past the closing
// character, and fails on anything else. What follows the comma is not checked here, so the caller
// must catch a trailing one: in skip_value, [1,] fails at the bracket with "expected value".
bool JsonReader::next_member(char close, std::string_view eof_what, std::string_view what) {
  skip_ws();
  if (at_end()) fail_eof(eof_what);
  int c = peek();
  if (c == ',') {
    bump();
    return true;
  }
  if (c == close) {
    bump();
    return false;
  }
  fail(what);
}

// Reads exactly four hex digits, high one first: 00e9 goes 0, 0, 14, 14 * 16 + 9 = 233. A bad
// digit is not consumed, so the error points at it.
unsigned JsonReader::read_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) fail_eof("EOF while parsing a string");
    const int d = platform::hex_digit(static_cast<unsigned char>(peek()));
    if (d < 0) fail("invalid escape");
    v = v * 16 + unsigned(d);
    bump();
  }
  return v;
}

namespace {
// Picks the UTF-8 length by range and puts six bits in each continuation byte: 0xE9 becomes 0xC3
// 0xA9. It does not check for surrogates; scan_string rejects lone ones and joins pairs before
// calling it.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}
}  // namespace

// Needs pos_ on the opening quote and leaves it past the closing one. Either pointer may be null:
// skip_value passes null for both to check a string without copying it. escaped is set to true at
// the first escape but not cleared otherwise, so the caller must initialise it.
void JsonReader::scan_string(std::string* out, bool* escaped) {
  bump();  // the opening quote
  for (;;) {
    // Copy a run of plain bytes at once.
    std::size_t run = pos_;
    while (run < in_.size()) {
      unsigned char c = in_[run];
      // Stops at the bytes that need a decision: the closing quote, an escape, a control character
      // or the start of non-ASCII text.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(in_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) fail_eof("EOF while parsing a string");
    unsigned char c = in_[pos_];
    if (c == '"') {
      bump();
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      if (escaped) *escaped = true;
      bump();
      if (at_end()) fail_eof("EOF while parsing a string");
      char e = in_[pos_];
      bump();
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          unsigned cp = read_hex4();
          // A trailing surrogate is valid only as the second half of a pair, which the branch
          // below consumes, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (at_end()) fail_eof("EOF while parsing a string");
            if (peek() != '\\') fail("lone leading surrogate in hex escape");
            bump();
            if (at_end()) fail_eof("EOF while parsing a string");
            if (peek() != 'u') fail("lone leading surrogate in hex escape");
            bump();
            unsigned lo = read_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          // Continues the outer loop, because the text is already appended and the code after the
          // switch would add the zero byte still in simple.
          continue;
        }
        // The letter was already consumed, so step back to make the error point at it.
        default: --pos_; fail("invalid escape");
      }
      if (out) *out += simple;
      continue;
    }
    // A multi-byte UTF-8 sequence; one cut off by the end of the input is an
    // early end, since the next read may complete it.
    Utf8Step step = utf8_step(in_, pos_);
    if (step.kind != Utf8Step::Valid) {
      pos_ += step.len;  // at the byte that does not fit, or at the end
      if (step.kind == Utf8Step::Truncated) fail_eof("EOF while parsing a string");
      fail("invalid unicode code point");
    }
    // utf8_step has accepted the sequence, so its bytes are copied unchanged.
    if (out) out->append(in_.data() + pos_, step.len);
    pos_ += step.len;
  }
}

std::string JsonReader::read_string(bool* escaped) {
  std::string out;
  scan_string(&out, escaped);
  return out;
}

// Needs pos_ on a minus sign or a digit. The kind returned tells which member holds the value: u
// for Unsigned, i for Negative, d for Float.
JsonReader::Number JsonReader::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    bump();
  }
  auto digit = [&] {
    int c = peek();
    return c >= '0' && c <= '9';
  };
  if (at_end()) fail_eof("EOF while parsing a value");
  if (!digit()) fail("invalid number");
  bool is_float = false;
  if (peek() == '0') {
    // A leading zero must stand alone in the integer part, so 012 fails at the 1 while 0.5 and 0
    // pass.
    bump();
    if (digit()) fail("invalid number");
  } else {
    while (digit()) bump();
  }
  if (peek() == '.') {
    is_float = true;
    bump();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!digit()) fail("invalid number");
    while (digit()) bump();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    bump();
    if (peek() == '+' || peek() == '-') bump();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!digit()) fail("invalid number");
    while (digit()) bump();
  }
  const char* b = in_.data() + start;
  const char* e = in_.data() + pos_;
  // Starts as Float, so an integer that does not fit simply falls through to the conversion at the
  // end: 18446744073709551615 is still Unsigned, and one more is read as a double.
  Number n{Number::Float};
  if (!is_float) {
    if (!negative) {
      if (std::from_chars(b, e, n.u).ec == std::errc()) {
        n.kind = Number::Unsigned;
        return n;
      }
    } else if (std::from_chars(b, e, n.i).ec == std::errc()) {
      n.kind = Number::Negative;
      return n;
    }
  }
  // Fractions, exponents and integers beyond 64 bits read as floating point.
  auto r = std::from_chars(b, e, n.d);
  // from_chars leaves n.d unset when the number is out of range, as with 1e400, so this must fail
  // before n is returned.
  if (r.ec == std::errc::result_out_of_range) fail("number out of range");
  return n;
}

// The number is read in full before it is judged, so the message can quote it: -3 gives "invalid
// value: integer `-3`, expected u64". A number with a fraction or exponent is a type error even if
// it is whole, as 5.0 is.
std::uint64_t JsonReader::read_u64() {
  skip_ws();
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = read_number();
    if (n.kind == Number::Unsigned) return n.u;
    if (n.kind == Number::Negative) invalid_value(fmt::format("integer `{}`", n.i), "u64");
    invalid_type(fmt::format("floating point `{}`", n.d), "u64");
  }
  invalid_type(describe_value(), "u64");
}

// An explicit null is consumed and gives nullopt, so the caller sees no value.
std::optional<nlohmann::json> JsonReader::read_opt_value(int depth) {
  nlohmann::json v = read_value(depth);
  if (v.is_null()) return std::nullopt;
  return v;
}

// Compares byte by byte, so "tr" at the end of input is an early end and "trx" fails at the x.
// What follows the word is left to the next reader.
void JsonReader::read_literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) fail_eof("EOF while parsing a value");
    if (in_[pos_] != w) fail("expected ident");
    bump();
  }
}

// depth is the number of containers already open around this value. It is tested before a
// container is entered, which bounds the recursion at kMaxDepth levels.
nlohmann::json JsonReader::read_value(int depth) {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing a value");
  switch (peek()) {
    case '{': {
      if (depth + 1 > kMaxDepth) fail("recursion limit exceeded");
      bump();
      nlohmann::json obj = nlohmann::json::object();
      // Assigning through operator[] means a repeated key overwrites the earlier value, so the
      // last one wins.
      read_members([&](std::string key) { obj[std::move(key)] = read_value(depth + 1); });
      return obj;
    }
    case '[': {
      if (depth + 1 > kMaxDepth) fail("recursion limit exceeded");
      bump();
      nlohmann::json arr = nlohmann::json::array();
      read_elements([&](std::size_t) { arr.push_back(read_value(depth + 1)); });
      return arr;
    }
    case '"': return read_string();
    case 't': read_literal("true"); return true;
    case 'f': read_literal("false"); return false;
    case 'n': read_literal("null"); return nullptr;
    default: {
      int c = peek();
      if (c != '-' && !(c >= '0' && c <= '9')) fail("expected value");
      Number n = read_number();
      switch (n.kind) {
        case Number::Unsigned: return n.u;
        case Number::Negative: return n.i;
        case Number::Float: return n.d;
      }
      return nullptr;
    }
  }
}

// Walks the value in a loop, so nesting costs an entry in open and not a call frame. For
// {"a":[1,2]} open becomes {true}, then {true, false}; the comma leads to the 2, the bracket and
// the brace each pop an entry, and the empty stack ends the walk.
void JsonReader::skip_value() {
  // One entry per open container: true for an object.
  std::vector<bool> open;
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a value");
    int c = peek();
    // An empty container is a complete value at once. It is not put on open, and the scalar branch
    // must be passed over because its closing character is already consumed.
    bool closed_empty = false;
    if (c == '{' || c == '[') {
      bump();
      skip_ws();
      if (at_end()) fail_eof(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == (c == '{' ? '}' : ']')) {
        bump();
        closed_empty = true;
      } else {
        // A container with content stays open. For an object the first key and colon are consumed
        // here too, so the outer loop begins at a value in both cases.
        open.push_back(c == '{');
        if (c == '{') {
          if (peek() != '"') fail("key must be a string");
          scan_string(nullptr, nullptr);
          expect_colon();
        }
        continue;
      }
    }
    if (!closed_empty) {
      if (c == '"')
        scan_string(nullptr, nullptr);
      else if (c == 't')
        read_literal("true");
      else if (c == 'f')
        read_literal("false");
      else if (c == 'n')
        read_literal("null");
      else if (c == '-' || (c >= '0' && c <= '9'))
        read_number();
      else
        fail("expected value");
    }
    // After a value: close containers or go on to the next member.
    for (;;) {
      // With nothing open the outermost value is finished; text after it is left for the caller.
      if (open.empty()) return;
      bool obj = open.back();
      if (next_member(obj ? '}' : ']',
                      obj ? "EOF while parsing an object" : "EOF while parsing a list",
                      obj ? "expected `,` or `}`" : "expected `,` or `]`")) {
        // After a comma an object needs another key, so {"a":1,} fails at the brace with "key must
        // be a string".
        if (obj) {
          skip_ws();
          if (at_end()) fail_eof("EOF while parsing an object");
          if (peek() != '"') fail("key must be a string");
          scan_string(nullptr, nullptr);
          expect_colon();
        }
        break;
      }
      // The container just closed is itself a finished value, so the loop goes round again for its
      // parent.
      open.pop_back();
    }
  }
}

// Words the next value for an "invalid type" message. Scalars are consumed to quote them, while a
// map or sequence is named from its first byte and pos_ stays there, which is where the error then
// points. A malformed scalar throws its own syntax error instead of the type error.
std::string JsonReader::describe_value() {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing a value");
  switch (peek()) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string " + platform::debug_str(read_string());
    case 't': read_literal("true"); return "boolean `true`";
    case 'f': read_literal("false"); return "boolean `false`";
    case 'n': read_literal("null"); return "null";
    default: {
      int c = peek();
      if (c != '-' && !(c >= '0' && c <= '9')) fail("expected value");
      Number n = read_number();
      switch (n.kind) {
        case Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Negative: return fmt::format("integer `{}`", n.i);
        case Number::Float: return fmt::format("floating point `{}`", n.d);
      }
      return "number";
    }
  }
}

}  // namespace corvale_hems_rpc::detail
