/*
 * Lays configuration sources over one another in a flat table and reads typed values back out of
 * it. The add_ methods only store their arguments; build() copies the defaults, then reads the
 * file, picks the matching variables and applies the overrides, each layer replacing whole values
 * under equal keys. Variables arrive as text and TOML values with their own types, so the get_
 * functions convert and check types on the merged table. The first failure ends the build or the
 * read and is returned as an error value.
 */
#include "config_loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "brisk_core/text.hpp"
#include "platform/debug.hpp"
#include "platform/io_error.hpp"
#include "toml_depth.hpp"

extern char** environ;

namespace brisk_core::config {

namespace {

using platform::unexpected;

LoaderError err(std::string message) { return LoaderError{std::move(message)}; }

// Reads a whole file; nullopt when it does not exist.
platform::Result<std::optional<std::string>, LoaderError> read_optional_file(
    const std::string& path) {
  auto text = read_file(path);
  if (text) return std::optional<std::string>{std::move(*text)};
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // Other failures, such as a missing read permission, stay errors, so a file that is present is
  // not passed over in silence.
  if (text.error().os_code == ENOENT || text.error().os_code == ENOTDIR) {
    return std::optional<std::string>{};
  }
  return unexpected(err(fmt::format("{}: {}", path, text.error().display())));
}

// Only the first level below a taken key is ever looked at (the elements of
// a list of texts); deeper containers keep their kind, which is all an error
// message shows of them, and not their content. So no input makes this
// recurse more than twice.
Value from_toml(const toml::node& node, int levels_left) {
  switch (node.type()) {
    case toml::node_type::string: return Value{node.as_string()->get()};
    case toml::node_type::integer: return Value{node.as_integer()->get()};
    case toml::node_type::floating_point: return Value{node.as_floating_point()->get()};
    case toml::node_type::boolean: return Value{node.as_boolean()->get()};
    case toml::node_type::array: {
      List items;
      // The caller starts with 1, so a top-level list keeps its elements while a list inside it
      // comes out empty: [["a"], "b"] becomes an empty list followed by the text b, and
      // get_text_list then refuses the first element by its kind.
      if (levels_left > 0) {
        for (const auto& item : *node.as_array()) items.push_back(from_toml(item, levels_left - 1));
      }
      return Value{std::move(items)};
    }
    case toml::node_type::table: return Value{Table{}};
    default: {
      // Dates and times are taken in their TOML text form.
      std::ostringstream os;
      node.visit([&](const auto& n) { os << n; });
      return Value{os.str()};
    }
  }
}

platform::Result<Table, LoaderError> read_toml_layer(const std::string& path,
                                                     const std::vector<std::string>& keys) {
  auto text = read_optional_file(path);
  if (!text) return unexpected(std::move(text).error());
  Table layer;
  if (!text->has_value()) return layer;
  if (toml_may_nest_deeper_than(**text, kMaxTomlDepth)) {
    return unexpected(
        err(fmt::format("TOML parse error in {}: tables and arrays nested deeper "
                        "than {} levels",
                        path, kMaxTomlDepth)));
  }
  try {
    const toml::table doc = toml::parse(std::string_view(**text), std::string_view(path));
    for (const auto& key : keys) {
      // A key absent from the file is left out of the layer instead of being stored empty, so the
      // merge keeps the value from below. The lookup is exact: poll_interval does not set
      // POLL_INTERVAL. from_toml copies what it takes, so nothing refers to doc once it is gone.
      if (const toml::node* node = doc.get(key)) layer[key] = from_toml(*node, 1);
    }
  } catch (const toml::parse_error& e) {
    return unexpected(
        err(fmt::format("TOML parse error in {} at line {}, column {}: {}", path,
                        e.source().begin.line, e.source().begin.column, e.description())));
  }
  return layer;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

platform::Result<Table, LoaderError> read_environment_layer(const std::string& prefix,
                                                            const std::string& separator,
                                                            const Environment& vars) {
  Table layer;
  const std::string full_prefix = prefix + separator;
  for (const auto& [name, value] : vars) {
    if (!starts_with_ignoring_case(name, full_prefix)) continue;
    if (!is_valid_utf8(value)) {
      return unexpected(err(
          fmt::format("environment variable {} is not valid unicode", platform::debug_str(name))));
    }
    // Names that differ only in letter case can give the same key; the one later in vars then
    // wins. The value stays text, even when it looks like a number or a list.
    layer[environment_key(std::string_view(name).substr(full_prefix.size()), separator)] =
        Value{value};
  }
  return layer;
}

std::string describe(const Value& value) {
  struct {
    std::string operator()(const std::string& s) { return "string " + platform::debug_str(s); }
    std::string operator()(std::int64_t i) { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) { return fmt::format("floating point `{}`", d); }
    std::string operator()(bool b) { return fmt::format("boolean `{}`", b); }
    std::string operator()(const List&) { return "sequence"; }
    std::string operator()(const Table&) { return "map"; }
  } visitor;
  return std::visit(visitor, value.v);
}

// Scalars read as text where a text is wanted.
std::optional<std::string> as_text(const Value& value) {
  // A serial number written in TOML without quotes, 12345, thus still reads as the text 12345.
  // Lists and tables give nullopt, which the callers turn into an invalid type error.
  struct {
    std::optional<std::string> operator()(const std::string& s) { return s; }
    std::optional<std::string> operator()(std::int64_t i) { return std::to_string(i); }
    std::optional<std::string> operator()(std::uint64_t u) { return std::to_string(u); }
    std::optional<std::string> operator()(double d) { return fmt::format("{}", d); }
    std::optional<std::string> operator()(bool b) { return b ? "true" : "false"; }
    std::optional<std::string> operator()(const List&) { return std::nullopt; }
    std::optional<std::string> operator()(const Table&) { return std::nullopt; }
  } visitor;
  return std::visit(visitor, value.v);
}

LoaderError invalid_type(const Value& found, std::string_view expected, const std::string& key) {
  return err(
      fmt::format("invalid type: {}, expected {} for key `{}`", describe(found), expected, key));
}

LoaderError invalid_value(const Value& found, std::string_view expected, const std::string& key) {
  return err(
      fmt::format("invalid value: {}, expected {} for key `{}`", describe(found), expected, key));
}

platform::Result<const Value*, LoaderError> find(const Table& t, const std::string& key) {
  auto it = t.find(key);
  if (it == t.end()) return unexpected(err(fmt::format("missing field `{}`", key)));
  return &it->second;
}

}  // namespace

// The checks use the open descriptor, not the path, so they hold for the very file that is read
// even if the path is replaced meanwhile. The descriptor is closed by hand, so a return added
// after a successful open needs its own close.
platform::Result<std::string, platform::IoError> read_file(const std::string& path) {
  // Opening never blocks on a FIFO nor adopts a terminal; the flags do not
  // matter for the regular file that is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unexpected(platform::IoError::from_errno(errno));
  struct stat st {};
  // The refusal is built before the shared close below, because close may overwrite errno.
  std::optional<platform::IoError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = platform::IoError::from_errno(errno);
  } else if (S_ISDIR(st.st_mode)) {
    refused = platform::IoError::from_errno(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    refused = platform::IoError::custom(platform::IoKind::InvalidInput, "not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    refused = platform::IoError::custom(platform::IoKind::InvalidData,
                                        fmt::format("larger than {} bytes", kMaxFileSize));
  }
  if (refused) {
    ::close(fd);
    return unexpected(std::move(*refused));
  }
  std::string out;
  char buf[8192];
  // The size is tested before each read, so the last piece is tested too before the end of the
  // file is accepted. The text can therefore pass the limit by at most one buffer, 1048576 + 8192
  // = 1056768 bytes, before it is refused. A file of exactly 1048576 bytes is accepted.
  for (;;) {
    // The file may grow while it is read.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return unexpected(platform::IoError::custom(
          platform::IoKind::InvalidData, fmt::format("larger than {} bytes", kMaxFileSize)));
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return unexpected(platform::IoError::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Environment process_environment() {
  Environment out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The first = ends the name, so A=b=c gives A and b=c; an entry without one is skipped.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Separators are handled before words, because the word pass would take __ for plain word breaks.
// With the separator __, poll_interval gives POLL_INTERVAL, while fluvio__topic_names becomes
// fluvio.topic_names and then FLUVIO.TOPIC_NAMES, a different key from FLUVIO_TOPIC_NAMES.
std::string environment_key(std::string_view rest, std::string_view separator) {
  std::string lowered;
  for (char c : rest) lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  std::string nested;
  for (size_t i = 0; i < lowered.size();) {
    // Without the test for an empty separator the comparison would match at each position and i
    // would never advance. The text is already lower-cased here, so the separator must be given
    // without capitals to match.
    if (!separator.empty() && lowered.compare(i, separator.size(), separator) == 0) {
      nested += '.';
      i += separator.size();
    } else {
      nested += lowered[i++];
    }
  }
  // Words break at "_", "-", " " and wherever a letter meets a digit.
  auto is_letter = [](char c) {
    // The word being built is already in upper case, hence the test for capitals. Bytes from 0x80
    // up belong to non-ASCII characters in UTF-8 and count as letters, so no such character is
    // split.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> words;
  std::string word;
  for (char c : nested) {
    if (c == '_' || c == '-' || c == ' ') {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
      continue;
    }
    // A change between letter and digit starts a new word without dropping a character: port2name
    // gives PORT_2_NAME. A dot is neither, so it stays inside its word.
    if (!word.empty() &&
        ((is_letter(word.back()) && is_digit(c)) || (is_digit(word.back()) && is_letter(c)))) {
      words.push_back(std::move(word)), word.clear();
    }
    word += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string key;
  for (const auto& w : words) {
    if (!key.empty()) key += '_';
    key += w;
  }
  return key;
}

void LayeredConfig::add_default(std::string key, Value value) {
  defaults_[std::move(key)] = std::move(value);
}

// One file is held; a second call replaces both the path and the keys. The file is not opened
// until build().
void LayeredConfig::add_optional_toml_file(std::string path, std::vector<std::string> keys) {
  file_ = std::move(path);
  file_keys_ = std::move(keys);
}

void LayeredConfig::add_environment(std::string prefix, std::string separator, Environment vars) {
  env_.emplace(std::move(prefix), std::move(separator), std::move(vars));
}

void LayeredConfig::add_override(std::string key, Value value) {
  overrides_[std::move(key)] = std::move(value);
}

// POLL_INTERVAL shows the path: the default 900 gives way to 60 from the file, then to the text
// "30" from the environment, which get_unsigned later turns into 30. The members are not changed,
// so a further call starts again from the defaults and reads the file anew.
platform::Result<Table, LoaderError> LayeredConfig::build() const {
  Table merged = defaults_;
  auto merge = [&merged](const Table& layer) {
    for (const auto& [k, v] : layer) merged[k] = v;
  };
  if (file_) {
    auto layer = read_toml_layer(*file_, file_keys_);
    if (!layer) return unexpected(std::move(layer).error());
    merge(*layer);
  }
  if (env_) {
    const auto& [prefix, separator, vars] = *env_;
    auto layer = read_environment_layer(prefix, separator, vars);
    if (!layer) return unexpected(std::move(layer).error());
    merge(*layer);
  }
  merge(overrides_);
  return merged;
}

platform::Result<std::string, LoaderError> get_text(const Table& t, const std::string& key) {
  auto v = find(t, key);
  if (!v) return unexpected(std::move(v).error());
  auto text = as_text(**v);
  if (!text) return unexpected(invalid_type(**v, "a string", key));
  return std::move(*text);
}

platform::Result<SocketAddress, LoaderError> get_socket_address(const Table& t,
                                                                const std::string& key) {
  auto v = find(t, key);
  if (!v) return unexpected(std::move(v).error());
  // Unlike get_text, this takes no number as text, so an unquoted 2223 is an invalid type.
  const auto* s = std::get_if<std::string>(&(*v)->v);
  if (!s) return unexpected(invalid_type(**v, "socket address", key));
  auto addr = SocketAddress::parse(*s);
  if (!addr) {
    return unexpected(err(fmt::format("invalid socket address syntax for key `{}`", key)));
  }
  return *addr;
}

// Three forms are accepted because the layers differ: std::uint64_t can come from a default,
// std::int64_t from TOML, and text from a variable or an override. A floating point number is
// refused, even 30.0.
platform::Result<std::uint64_t, LoaderError> get_unsigned(const Table& t, const std::string& key) {
  auto v = find(t, key);
  if (!v) return unexpected(std::move(v).error());
  const Value& value = **v;
  if (const auto* u = std::get_if<std::uint64_t>(&value.v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
    if (*i < 0) return unexpected(invalid_value(value, "an unsigned integer", key));
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    std::string_view digits(*s);
    // std::from_chars takes no leading plus, so one is removed here: +900 reads as 900, while
    // ++900 fails the digit test.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t out = 0;
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // A number too large for 64 bits passes the digit test and is caught by ec:
    // 18446744073709551616, one above the largest value, is refused rather than wrapped.
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
      return unexpected(invalid_value(value, "an unsigned integer", key));
    }
    return out;
  }
  return unexpected(invalid_type(value, "an unsigned integer", key));
}

platform::Result<std::vector<std::string>, LoaderError> get_text_list(const Table& t,
                                                                      const std::string& key) {
  auto v = find(t, key);
  if (!v) return unexpected(std::move(v).error());
  // A plain text is refused rather than split or wrapped, so a value for such a key must already
  // be a List when it reaches the table. An empty list is valid and gives an empty vector.
  const auto* list = std::get_if<List>(&(*v)->v);
  if (!list) return unexpected(invalid_type(**v, "a sequence", key));
  std::vector<std::string> out;
  for (const auto& item : *list) {
    auto text = as_text(item);
    if (!text) return unexpected(invalid_type(item, "a string", key));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace brisk_core::config
