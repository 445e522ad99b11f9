// The configuration file's depth guard against the TOML parser itself: a text
// the guard lets through never parses into a tree deeper than its limit, and
// the guard itself takes any bytes. The limit is small here so that short
// inputs reach past it; the daemon's is larger, the counting the same.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "toml_depth.hpp"

namespace {

constexpr std::size_t kLimit = 6;

// Levels of the deepest value, a top-level value being on level 1; walked
// with a stack of its own, as a deep tree would overflow a recursive walk.
std::size_t depth_of(const toml::table& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> todo;
  for (const auto& kv : root) todo.emplace_back(&kv.second, 1);
  while (!todo.empty()) {
    const auto [node, level] = todo.back();
    todo.pop_back();
    if (level > deepest) deepest = level;
    if (const auto* t = node->as_table()) {
      for (const auto& kv : *t) todo.emplace_back(&kv.second, level + 1);
    } else if (const auto* a = node->as_array()) {
      for (const auto& item : *a) todo.emplace_back(&item, level + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (brisk_core::config::toml_may_nest_deeper_than(text, kLimit)) return 0;
  try {
    const toml::table doc = toml::parse(text);
    if (depth_of(doc) > kLimit) __builtin_trap();
  } catch (const toml::parse_error&) {
  }
  return 0;
}
