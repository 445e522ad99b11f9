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

#include <string>
#include <string_view>
#include <utility>

namespace fluvio::codec {

class DebugOut {
 public:
  explicit DebugOut(bool pretty = false) : pretty_(pretty) {}
  bool pretty() const { return pretty_; }
  DebugOut& write(std::string_view s) {
    out_ += s;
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
  bool pretty_;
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
      DebugOut inner(true);
      write(inner);
      append_indented(std::string(name) + ": " + inner.take());
    }
    return *this;
  }
  template <class F>
  Builder& entry(F&& write) {
    begin_entry();
    if (!out_.pretty()) {
      write(out_);
    } else {
      DebugOut inner(true);
      write(inner);
      append_indented(inner.take());
    }
    return *this;
  }
  template <class K, class V>
  Builder& key_value(K&& write_key, V&& write_value) {
    begin_entry();
    DebugOut key(out_.pretty()), value(out_.pretty());
    write_key(key);
    write_value(value);
    if (!out_.pretty()) {
      out_.write(key.take()).write(": ").write(value.take());
    } else {
      append_indented(key.take() + ": " + value.take());
    }
    return *this;
  }
  void finish();

 private:
  void begin_entry();
  void append_indented(const std::string& text);

  DebugOut& out_;
  Kind kind_;
  bool any_ = false;
};

}  // namespace fluvio::codec
