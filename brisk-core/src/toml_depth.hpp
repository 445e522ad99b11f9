// The depth guard run over a configuration file before the TOML parser sees
// it: the parser and the tree it builds recurse on the nesting depth, so a
// deep enough file would overflow the stack. The guard reads the text once,
// without building anything, and knows only as much TOML as it takes to tell
// where a level opens and closes.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisk_core::config {

// Deeper nesting of tables and arrays in a TOML file is refused before it is
// parsed.
inline constexpr std::size_t kMaxTomlDepth = 127;

// Whether the tables and arrays of a TOML text may nest deeper than `limit`
// levels: an upper bound that counts table headers, dotted keys and inline
// arrays and tables, outside strings and comments. Linear in the text.
bool toml_may_nest_deeper_than(std::string_view text, std::size_t limit);

}  // namespace brisk_core::config
