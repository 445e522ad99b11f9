#include "platform/debug.hpp"

#include "platform/plain_run.hpp"

namespace platform {

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Runs of bytes that stand for themselves go in one append: a command's
  // megabyte of text is mostly one run.
  append_escaped<Plain::Debug>(out, s, [](std::string& out, unsigned char c) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        // \u{1f}: the code in lower-case hex, without leading zeros.
        out += "\\u{";
        if (c >= 0x10) out += kLowerHexDigits[c >> 4];
        out += kLowerHexDigits[c & 15];
        out += '}';
      }
    }
  });
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += ']';
  return out;
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value_debug) {
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += value_debug;
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple(std::string_view name, const std::vector<std::string>& items) {
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += ')';
  return out;
}

}  // namespace platform
