// The daemon's command line: six optional options that override settings,
// plus help and version. Parsing supplies no defaults; an option that was not
// given stays absent so that the configuration layers below decide.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisk_core/configuration.hpp"

namespace brisk_daemon {

struct CliArgs {
  std::optional<std::string> config_path;
  std::optional<std::string> talvik;
  std::optional<std::string> fluvio;
  std::vector<std::string> topics;  // empty: --topics not given
  std::optional<std::uint64_t> poll_interval;
  std::optional<std::string> serial;
};

// Help or version output (status 0) or a usage error (status 2): the process
// ends with this status once the text is written.
struct CliExit {
  int status;
};

// Parses argv (argv[0] is the program). Help and version go to out, usage
// errors to err.
std::variant<CliArgs, CliExit> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);

// --poll-interval: decimal digits with an optional "+", 0 to 2^64-1.
std::optional<std::uint64_t> parse_poll_interval(std::string_view text);

// The override map: an entry only for each option that was given; --topics
// values joined with ","; the poll interval written back in decimal. The
// configuration path is not an override.
brisk_core::OverrideMap cli_overrides(const CliArgs& args);

}  // namespace brisk_daemon
