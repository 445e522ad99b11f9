#include "brisk_core/configuration.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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
  if (text && !is_valid_utf8(*text)) {
    return unexpected(platform::IoError::custom(platform::IoKind::InvalidData,
                                                "stream did not contain valid UTF-8"));
  }
  return text;
}

// An override value that begins with "[" (after white space) is a JSON array
// of texts; the whole value, untrimmed, must be exactly that.
platform::Result<config::Value, std::string> override_value(const std::string& value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed.front() != '[') return config::Value{value};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(value);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what(e.what());
    if (const size_t tag_end = what.find("] ");
        !what.empty() && what.front() == '[' && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return unexpected(std::string(what));
  }
  if (!doc.is_array()) {
    return unexpected(std::string("invalid type: ") + doc.type_name() + ", expected a sequence");
  }
  config::List items;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_string()) {
      return unexpected(
          fmt::format("invalid type: {} at index {}, expected a string", doc[i].type_name(), i));
    }
    items.push_back(config::Value{doc[i].get<std::string>()});
  }
  return config::Value{std::move(items)};
}

ConfigurationError builder_error(config::LoaderError e) {
  return ConfigurationError{ConfigurationError::Kind::ConfigBuilder, std::move(e.message)};
}

}  // namespace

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
  if (serial) layers.add_default("SERIAL_NUMBER", config::Value{*serial});

  layers.add_optional_toml_file(
      config_path.value_or(sources.default_config_path),
      {"TALVIK_ADDR", "FLUVIO_ADDR", "FLUVIO_TOPIC_NAMES", "POLL_INTERVAL", "SERIAL_NUMBER"});
  layers.add_environment(
      "BRISK", "__", sources.environment ? *sources.environment : config::process_environment());
  if (overrides) {
    for (const auto& [key, value] : *overrides) {
      auto v = override_value(value);
      if (!v) {
        return unexpected(
            ConfigurationError{ConfigurationError::Kind::InvalidTopicNames, std::move(v).error()});
      }
      layers.add_override(key, std::move(*v));
    }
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
