// Debug forms of wire values in two layouts: compact, as error texts and
// most log lines show them (Name { a: 1, b: "x" }), and pretty, one field per
// line with four-space indents and trailing commas, as the request trace
// events show them:
//
//   RequestHeader {
//       api_key: 18,
//       client_id: "dummy",
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fluvio::codec {

class DebugOut {
 public:
  explicit DebugOut(bool pretty = false) : pretty_(pretty) {}
  bool pretty() const { return pretty_; }
  // In the pretty layout, every line feed written inside a builder's entry
  // is followed by that entry's indent, so that a nested value is indented
  // as it is written rather than copied out and indented again at each
  // level (a produce request's trace line is some fifty lines, six deep).
  DebugOut& write(std::string_view s) {
    if (out_.size() + s.size() > out_.capacity()) grow(s.size());
    if (depth_ == 0 || s.find('\n') == std::string_view::npos) {
      out_ += s;
    } else {
      write_indented(s);
    }
    return *this;
  }
  // Text that holds no line feed, made by `fill(std::string&)` at the end
  // of the output itself: a record's escaped megabyte is then written once
  // rather than built apart and copied in. `hint`: about how much it adds.
  template <class F>
  DebugOut& write_in_place(std::size_t hint, F&& fill) {
    if (out_.size() + hint > out_.capacity()) grow(hint);
    fill(out_);
    return *this;
  }
  std::string take() { return std::move(out_); }

  class Builder;
  // Name { field: value, .. }; a struct without fields shows its name alone.
  Builder record(std::string_view name);
  // Name(value, ..)
  Builder tuple(std::string_view name);
  // [value, ..]
  Builder list();
  // {key: value, ..}
  Builder map();

 private:
  void write_indented(std::string_view s);
  // Room for `more` bytes and what usually follows them.
  void grow(std::size_t more);

  static constexpr std::size_t kLargePiece = std::size_t{64} << 10;

  bool pretty_;
  std::size_t depth_ = 0;  // the entries of pretty builders that are open
  std::string out_;
};

class DebugOut::Builder {
 public:
  enum class Kind { Record, Tuple, List, Map };
  Builder(DebugOut& out, Kind kind) : out_(out), kind_(kind) {}

  // write(DebugOut&) writes the field's value.
  template <class F>
  Builder& field(std::string_view name, F&& write) {
    begin_entry();
    if (!out_.pretty()) {
      out_.write(name).write(": ");
      write(out_);
    } else {
      open_entry();
      out_.write(name).write(": ");
      write(out_);
      close_entry();
    }
    return *this;
  }
  template <class F>
  Builder& entry(F&& write) {
    begin_entry();
    if (!out_.pretty()) {
      write(out_);
    } else {
      open_entry();
      write(out_);
      close_entry();
    }
    return *this;
  }
  template <class K, class V>
  Builder& key_value(K&& write_key, V&& write_value) {
    begin_entry();
    if (out_.pretty()) open_entry();
    write_key(out_);
    out_.write(": ");
    write_value(out_);
    if (out_.pretty()) close_entry();
    return *this;
  }
  void finish();

 private:
  void begin_entry();
  // A pretty entry: its indent, its lines indented one step deeper, then
  // ",\n".
  void open_entry();
  void close_entry();

  DebugOut& out_;
  Kind kind_;
  bool any_ = false;
};

// b"\x00\x05Topic": the bytes as an escaped byte string.
void debug_byte_string(DebugOut& out, std::span<const std::uint8_t> bytes);

}  // namespace fluvio::codec
