/*
 * Turns the sources of settings into one typed Configuration. load_configuration reads the serial
 * number file, stacks built-in defaults, the TOML file, the environment and the caller's overrides
 * in a LayeredConfig, and then reads five keys from the merged table, stopping at the first that
 * is missing or does not fit. Loader errors are wrapped as ConfigBuilder errors on the way out,
 * while an unreadable serial number file is only logged, since a later layer may still supply the
 * value.
 */
#include "brisk_core/configuration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "brisk_core/text.hpp"
#include "config_loader.hpp"
#include "platform/debug.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"

namespace brisk_core {

namespace {

using platform::unexpected;

constexpr const char* kConfigurationTarget = "brisk_core::configuration";

platform::Result<std::string, platform::IoError> read_text_file(const std::string& path) {
  auto text = config::read_file(path);
  // config::read_file accepts any bytes; broken text is turned into the same error type here, so
  // the caller reports both failures in one way.
  if (text && !is_valid_utf8(*text)) {
    return unexpected(platform::IoError::custom(platform::IoKind::InvalidData,
                                                "stream did not contain valid UTF-8"));
  }
  return text;
}

// An override value that begins with "[" (after white space) and is, whole
// and untrimmed, a JSON array of texts is that list (`--topics '["a","b"]'`).
// Any other value stays the text it was: "[::1]:2223" is an IPv6 address,
// and a value that is neither (`--topics '[1]'`) is refused later by the key
// that reads it, with that key's name.
config::Value override_value(const std::string& value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed.front() != '[') return config::Value{value};
  const nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return config::Value{value};  // also a parse failure (discarded)
  config::List items;
  items.reserve(doc.size());
  for (const auto& item : doc) {
    // One element that is not a text turns the whole value back into plain text, so ["a",1] is not
    // cut down to a. An empty array does become a list and so clears one set by a lower layer.
    if (!item.is_string()) return config::Value{value};
    items.push_back(config::Value{item.get<std::string>()});
  }
  return config::Value{std::move(items)};
}

ConfigurationError builder_error(config::LoaderError e) {
  return ConfigurationError{ConfigurationError::Kind::ConfigBuilder, std::move(e.message)};
}

}  // namespace

// core_init logs this text at start-up, so a field added here also appears in the log, as the
// serial number does.
std::string Configuration::debug() const {
  return platform::DebugStruct("Configuration")
      .field("talvik_addr", talvik_addr.to_string())
      .field("fluvio_addr", fluvio_addr.to_string())
      .field("fluvio_topic_names",
             platform::debug_list(fluvio_topic_names,
                                  [](const std::string& s) { return platform::debug_str(s); }))
      .field("poll_interval", std::to_string(poll_interval))
      .field("serial_number", platform::debug_str(serial_number))
      .finish();
}

std::string ConfigurationError::display() const {
  // With no default case, a compiler can warn when a new kind is not handled; the return after the
  // switch serves a value outside the enumeration.
  switch (kind) {
    case Kind::InvalidTopicNames: return "The fluvio topic names are invalid: " + message;
    case Kind::ConfigBuilder: return "Configuration builder error: " + message;
  }
  return message;
}

std::string ConfigurationError::debug() const {
  switch (kind) {
    case Kind::InvalidTopicNames:
      return platform::debug_tuple("InvalidTopicNames", {platform::debug_str(message)});
    case Kind::ConfigBuilder:
      // The loader's error shows its text as its debug form.
      return platform::debug_tuple("ConfigBuilder", {message});
  }
  return message;
}

std::optional<std::string> read_serial_number(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) {
    BRISK_ERROR(kConfigurationTarget, "Failed to read serial number: {}", text.error().display());
    return std::nullopt;
  }
  // Trimming removes a closing line break: 1234 and a newline give 1234. A file of white space
  // alone gives an empty text, not nullopt, and so still counts as a default.
  return std::string(trim_unicode_whitespace(*text));
}

platform::Result<Configuration, ConfigurationError> load_configuration(
    const std::optional<std::string>& config_path, const std::optional<OverrideMap>& overrides,
    const ConfigurationSources& sources) {
  const std::optional<std::string> serial = read_serial_number(sources.serial_number_path);

  config::LayeredConfig layers;
  layers.add_default("TALVIK_ADDR", config::Value{std::string("127.0.0.1:2223")});
  layers.add_default("FLUVIO_ADDR", config::Value{std::string("127.0.0.1:9003")});
  layers.add_default("POLL_INTERVAL", config::Value{std::uint64_t{900}});
  layers.add_default("FLUVIO_TOPIC_NAMES", config::Value{config::List{}});
  // This default ranks lowest, so the TOML file, BRISK__SERIAL_NUMBER or an override can replace
  // it. Without any of them the key stays absent and get_text fails with its missing field error.
  if (serial) layers.add_default("SERIAL_NUMBER", config::Value{*serial});

  layers.add_optional_toml_file(
      config_path.value_or(sources.default_config_path),
      {"TALVIK_ADDR", "FLUVIO_ADDR", "FLUVIO_TOPIC_NAMES", "POLL_INTERVAL", "SERIAL_NUMBER"});
  layers.add_environment(
      "BRISK", "__", sources.environment ? *sources.environment : config::process_environment());
  if (overrides) {
    // Override keys are stored as they come, without the conversion that variable names get, so
    // they must be spelled like POLL_INTERVAL to have an effect.
    for (const auto& [key, value] : *overrides) layers.add_override(key, override_value(value));
  }

  auto merged = layers.build();
  if (!merged) return unexpected(builder_error(std::move(merged).error()));
  const config::Table& t = *merged;

  Configuration c;
  auto talvik = config::get_socket_address(t, "TALVIK_ADDR");
  if (!talvik) return unexpected(builder_error(std::move(talvik).error()));
  c.talvik_addr = *talvik;
  auto fluvio = config::get_socket_address(t, "FLUVIO_ADDR");
  if (!fluvio) return unexpected(builder_error(std::move(fluvio).error()));
  c.fluvio_addr = *fluvio;
  auto topics = config::get_text_list(t, "FLUVIO_TOPIC_NAMES");
  if (!topics) return unexpected(builder_error(std::move(topics).error()));
  c.fluvio_topic_names = std::move(*topics);
  auto poll = config::get_unsigned(t, "POLL_INTERVAL");
  if (!poll) return unexpected(builder_error(std::move(poll).error()));
  c.poll_interval = *poll;
  auto sn = config::get_text(t, "SERIAL_NUMBER");
  if (!sn) return unexpected(builder_error(std::move(sn).error()));
  c.serial_number = std::move(*sn);
  return c;
}

}  // namespace brisk_core
