// The layered configuration loader: defaults, then a TOML file, then prefixed
// environment variables, then overrides, merged key by key with later layers
// winning, and typed reads of the merged table. The configuration module says
// which keys exist; this file knows nothing about them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brisk_core/socket_address.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace brisk_core::config {

struct Value;
using List = std::vector<Value>;
using Table = std::map<std::string, Value>;

struct Value {
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, List, Table> v;
};

// The loader's error; its text is also its debug form.
struct LoaderError {
  std::string message;
};

// Configuration files are small; anything larger is not one.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

// The whole content of a regular file of at most kMaxFileSize bytes. A FIFO,
// a device or a directory is refused without being read: reading it could
// block start-up or never end.
platform::Result<std::string, platform::IoError> read_file(const std::string& path);

using Environment = std::vector<std::pair<std::string, std::string>>;

// A snapshot of the process environment as NAME, VALUE pairs.
Environment process_environment();

class LayeredConfig {
 public:
  void add_default(std::string key, Value value);
  // A TOML file that may be missing; when it exists it must read and parse.
  // Only the top-level `keys` are taken from it; nothing else of it is
  // converted or kept.
  void add_optional_toml_file(std::string path, std::vector<std::string> keys);
  // Variables whose name starts, ignoring letter case, with prefix + separator.
  void add_environment(std::string prefix, std::string separator, Environment vars);
  void add_override(std::string key, Value value);

  // Collects the sources and merges every layer into one table.
  platform::Result<Table, LoaderError> build() const;

 private:
  Table defaults_;
  std::optional<std::string> file_;
  std::vector<std::string> file_keys_;
  std::optional<std::tuple<std::string, std::string, Environment>> env_;
  Table overrides_;
};

// The key an environment variable name sets, once the prefix and separator
// are removed: lower-cased, every further separator turned into ".", then
// upper snake case.
std::string environment_key(std::string_view rest_of_name, std::string_view separator);

// Typed reads of a merged table; a missing key is "missing field `KEY`".
platform::Result<std::string, LoaderError> get_text(const Table& t, const std::string& key);
platform::Result<SocketAddress, LoaderError> get_socket_address(const Table& t,
                                                                const std::string& key);
platform::Result<std::uint64_t, LoaderError> get_unsigned(const Table& t, const std::string& key);
platform::Result<std::vector<std::string>, LoaderError> get_text_list(const Table& t,
                                                                      const std::string& key);

}  // namespace brisk_core::config
