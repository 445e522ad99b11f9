// Debug forms: the structural text that log lines and error reports show for
// values, e.g. Configuration { poll_interval: 900, serial_number: "SN1" }.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A text in double quotes, with quotes, backslashes and control characters
// escaped: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string debug_str(std::string_view s);

// Some(<inner>) or None.
template <class T, class F>
std::string debug_opt(const std::optional<T>& v, F&& inner) {
  return v ? "Some(" + inner(*v) + ")" : std::string("None");
}
inline std::string debug_opt_str(const std::optional<std::string>& v) {
  return debug_opt(v, [](const std::string& s) { return debug_str(s); });
}

// [a, b, c] from the items' debug forms.
std::string debug_list(const std::vector<std::string>& items);
template <class C, class F>
std::string debug_list(const C& items, F&& each) {
  std::vector<std::string> parts;
  if constexpr (requires { items.size(); }) parts.reserve(items.size());
  for (const auto& it : items) parts.push_back(each(it));
  return debug_list(parts);
}

// Name { a: 1, b: "x" }; a record without fields is just its name.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value_debug);
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

// Name(a, b)
std::string debug_tuple(std::string_view name, const std::vector<std::string>& items);

}  // namespace platform
