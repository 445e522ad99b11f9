// The daemon's five settings, loaded once at start-up from built-in defaults,
// an optional TOML file, BRISK__* environment variables and the command-line
// override map, later layers winning key by key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisk_core/socket_address.hpp"
#include "platform/result.hpp"

namespace brisk_core {

// Key text to value text, one entry per command-line option that was given.
using OverrideMap = std::map<std::string, std::string>;

struct Configuration {
  SocketAddress talvik_addr;
  SocketAddress fluvio_addr;
  std::vector<std::string> fluvio_topic_names;
  std::uint64_t poll_interval = 0;
  std::string serial_number;

  // Configuration { talvik_addr: 127.0.0.1:2223, ..., serial_number: "SN123" }
  std::string debug() const;
};

struct ConfigurationError {
  enum class Kind { InvalidTopicNames, ConfigBuilder };
  Kind kind;
  // InvalidTopicNames: the JSON reader's message; ConfigBuilder: the loader's
  // error text. Loading reports every fault as ConfigBuilder, naming the key:
  // an override that is not a JSON array of texts is read as the text it is.
  std::string message;

  std::string display() const;
  std::string debug() const;
};

// Where the loading reads from. The defaults are the production paths; tests
// point them elsewhere.
struct ConfigurationSources {
  std::string serial_number_path = "/data/serialnumber";
  std::string default_config_path = "Settings.toml";
  // NAME, VALUE pairs; nullopt reads the process environment.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

// The trimmed content of the serial-number file, or nothing (after logging
// the failure) when it cannot be read as UTF-8 text.
std::optional<std::string> read_serial_number(const std::string& path = "/data/serialnumber");

platform::Result<Configuration, ConfigurationError> load_configuration(
    const std::optional<std::string>& config_path, const std::optional<OverrideMap>& overrides,
    const ConfigurationSources& sources = {});

}  // namespace brisk_core
