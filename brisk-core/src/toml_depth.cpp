#include "toml_depth.hpp"

#include <vector>

namespace brisk_core::config {

namespace {

// The index of the last character of the string that starts at `i`: its
// closing quote, or the character before the line end or the text's end
// where it is left open. Basic strings ("...", """...""") have backslash
// escapes; literal ones ('...', '''...''') have none.
std::size_t skip_toml_string(std::string_view s, std::size_t i) {
  const char q = s[i];
  const bool basic = q == '"';
  const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
  if (s.substr(i, 3) == triple) {
    for (std::size_t j = i + 3; j < s.size(); ++j) {
      if (basic && s[j] == '\\') {
        ++j;
      } else if (s.substr(j, 3) == triple) {
        // Up to two more quotes belong to the content.
        std::size_t end = j + 2;
        for (int extra = 0; extra < 2 && end + 1 < s.size() && s[end + 1] == q; ++extra) ++end;
        return end;
      }
    }
    return s.size() - 1;
  }
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\n') return j - 1;
    if (basic && s[j] == '\\' && j + 1 < s.size() && s[j + 1] != '\n') {
      ++j;
    } else if (s[j] == q) {
      return j;
    }
  }
  return s.size() - 1;
}

}  // namespace

bool toml_may_nest_deeper_than(std::string_view s, std::size_t limit) {
  // One open inline array or table; its dotted key parts count while inside.
  struct Open {
    char kind;         // '[' or '{'
    bool in_key;       // an inline table before the '=' of its current pair
    std::size_t dots;  // extra levels of that pair's dotted key
  };
  std::vector<Open> open;
  std::size_t depth = 0;      // levels the current place sits at
  std::size_t header = 0;     // levels of the current table header
  std::size_t line_dots = 0;  // extra levels of this line's dotted key
  bool top_in_key = true;     // at the top level, before this line's '='
  bool line_start = true;     // nothing but blanks so far on this line
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      if (open.empty()) {
        depth -= line_dots;
        line_dots = 0;
        top_in_key = true;
      }
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first_on_line = line_start;
    line_start = false;
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_toml_string(s, i);
      continue;
    }
    if (open.empty() && top_in_key && first_on_line && c == '[') {
      // [a.b] opens two levels, [[a.b]] three (the array and its element).
      header = 1;
      if (i + 1 < s.size() && s[i + 1] == '[') ++i, ++header;
      for (++i; i < s.size() && s[i] != ']' && s[i] != '\n'; ++i) {
        if (s[i] == '"' || s[i] == '\'') {
          i = skip_toml_string(s, i);
        } else if (s[i] == '.') {
          ++header;
        }
      }
      if (i < s.size() && s[i] == '\n') --i;
      depth = header;
      if (depth > limit) return true;
      continue;
    }
    const bool in_key = open.empty() ? top_in_key : open.back().in_key;
    if (in_key) {
      if (c == '.') {
        ++(open.empty() ? line_dots : open.back().dots);
        ++depth;
      } else if (c == '=') {
        (open.empty() ? top_in_key : open.back().in_key) = false;
      } else if (c == '}' && !open.empty()) {  // an empty inline table, or a stray one
        depth -= 1 + open.back().dots;
        open.pop_back();
      }
    } else if (c == '[' || c == '{') {
      open.push_back(Open{c, c == '{', 0});
      ++depth;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      depth -= 1 + open.back().dots;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().kind == '{') {
      depth -= open.back().dots;
      open.back().dots = 0;
      open.back().in_key = true;
    }
    // The value of the current key is one level below it.
    if (depth + 1 > limit) return true;
  }
  return false;
}

}  // namespace brisk_core::config
