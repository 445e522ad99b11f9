/*
 * Builds a Hello from an already parsed JSON value and parses the UUID text it holds. read_hello
 * takes an object or a 15-element array and passes each recognised field by index to read_field,
 * which picks the typed reader. That index ties together kFields, kRequired, the cases of
 * read_field and the array positions, so a change to one needs the same change in the others. The
 * readers report bad input by throwing Fail, which read_hello turns into a JsonError.
 */
#include "corvale_hems_rpc/hello.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/hex.hpp"

namespace corvale_hems_rpc {

using nlohmann::json;

// The length picks the form: 32 bare hex digits, 36 with hyphens, 38 with braces around the
// hyphenated form, 45 with the urn:uuid: prefix. Braces and prefix are cut off first, so the
// positions in later errors count from 1 within body, not within s.
platform::Result<Uuid, std::string> parse_uuid(std::string_view s) {
  std::string_view body = s;
  bool hyphenated;
  if (s.size() == 32) {
    hyphenated = false;
  } else if (s.size() == 36) {
    hyphenated = true;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    body = s.substr(1, 36);
    hyphenated = true;
  } else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    body = s.substr(9);
    hyphenated = true;
  } else {
    return platform::unexpected(fmt::format(
        "invalid length: expected length 32 for simple format or 36 for hyphenated, found {}",
        s.size()));
  }
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // The groups are 8-4-4-4-12 digits long, which puts the hyphens at these offsets. They are
    // skipped without advancing digit, so 36 characters still yield 32 digits and digit / 2 runs
    // from 0 to 15.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return platform::unexpected(fmt::format("invalid group separator at position {}", i + 1));
      }
      continue;
    }
    const int v = platform::hex_digit(static_cast<unsigned char>(c));
    if (v < 0)
      return platform::unexpected(
          fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                      platform::debug_str(std::string(1, c)), i + 1));
    // Two digits make a byte, high one first: for "a7" the first step leaves 10 and the second
    // gives 10 * 16 + 7 = 167. This relies on out starting zeroed.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] * 16 + v);
    ++digit;
  }
  return out;
}

namespace {

// The reader fails by throwing this inside; read_hello turns it into a result.
struct Fail {
  std::string message;
};

// Being noreturn lets functions such as scope_from and read_pair end in a failure without a return
// value.
[[noreturn]] void fail(std::string m) { throw Fail{std::move(m)}; }

// Words the value that was found for an "invalid type" message. Scalars are quoted with their
// value, containers are named by kind alone.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Signed and unsigned integers are fetched by their own type, so a value above the int64_t
    // maximum prints correctly.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return "string " + platform::debug_str(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}
std::string read_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}
std::optional<bool> read_opt_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_bool(v);
}
std::optional<std::string> read_opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

// Null gives nullopt and an empty array gives an empty vector, so the two stay distinct. The
// callback converts one element; if it throws Fail, the whole list is given up.
template <class T, class F>
std::optional<std::vector<T>> read_opt_list(const json& v, F&& each) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<T> out;
  for (const auto& e : v) out.push_back(each(e));
  return out;
}

// CacheHash and Experience: {a, b} as an object or a two-string array.
std::pair<std::string, std::string> read_pair(const json& v, std::string_view type,
                                              std::string_view first, std::string_view second) {
  if (v.is_object()) {
    // Optionals tell a missing key from an empty string. Keys other than the two names are
    // ignored.
    std::optional<std::string> a, b;
    for (const auto& [k, e] : v.items()) {
      if (k == first)
        a = read_text(e);
      else if (k == second)
        b = read_text(e);
    }
    if (!a) fail(fmt::format("missing field `{}`", first));
    if (!b) fail(fmt::format("missing field `{}`", second));
    return {std::move(*a), std::move(*b)};
  }
  if (v.is_array()) {
    // The array form goes by position, so the length must be exactly 2 before v[0] and v[1] are
    // read; indexing a const array past its end is undefined. A one-element array gives "invalid
    // length 1, expected struct CacheHash with 2 elements" when type is CacheHash.
    if (v.size() < 2) {
      fail(fmt::format("invalid length {}, expected struct {} with 2 elements", v.size(), type));
    }
    if (v.size() > 2) {
      fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return {read_text(v[0]), read_text(v[1])};
  }
  invalid_type(v, fmt::format("struct {}", type));
}

// The order must match the values of PermissionScope, because scope_from casts the index:
// "PermissionScopeControlThings" is found at 1 and becomes the enumerator with value 1.
constexpr std::string_view kScopeNames[] = {"PermissionScopeNone",
                                            "PermissionScopeControlThings",
                                            "PermissionScopeConfigureThings",
                                            "PermissionScopeExecuteRules",
                                            "PermissionScopeConfigureRules",
                                            "PermissionScopeAdmin"};

PermissionScope scope_from(const std::string& s) {
  for (std::size_t i = 0; i < std::size(kScopeNames); ++i) {
    if (s == kScopeNames[i]) return static_cast<PermissionScope>(i);
  }
  // Reached when no name matched; the message lists the accepted names.
  std::string list;
  for (std::size_t i = 0; i < std::size(kScopeNames); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", kScopeNames[i]);
  }
  fail(fmt::format("unknown variant `{}`, expected one of {}", s, list));
}

// A scope may be a plain string or a map with that name as its single key and null as the value,
// so "PermissionScopeAdmin" and {"PermissionScopeAdmin": null} read the same.
PermissionScope read_scope(const json& v) {
  if (v.is_string()) return scope_from(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) fail("invalid value: map, expected map with a single key");
    auto it = v.begin();
    // The name is checked before the value, so an unknown name is reported even if the value is
    // wrong too.
    PermissionScope s = scope_from(it.key());
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return s;
  }
  invalid_type(v, "string or map");
}

Uuid read_uuid(const json& v) {
  if (!v.is_string()) invalid_type(v, "a UUID string");
  auto r = parse_uuid(v.get_ref<const std::string&>());
  if (!r) fail("UUID parsing failed: " + r.error());
  return *r;
}

// Keys as they stand in the JSON, compared exactly; the one at index 10 contains a space.
constexpr std::string_view kFields[15] = {"authenticationRequired",
                                          "initialSetupRequired",
                                          "language",
                                          "locale",
                                          "name",
                                          "authenticated",
                                          "cacheHashes",
                                          "experiences",
                                          "permissionScopes",
                                          "username",
                                          "protocol version",
                                          "pushButtonAuthAvailable",
                                          "server",
                                          "uuid",
                                          "version"};
// The false entries, 5 to 9, are the fields that read_field reads with the optional readers. The
// table is consulted for the object form alone: an array must have all 15 places, with null
// standing for an absent optional value.
constexpr bool kRequired[15] = {true,  true,  true, true, true, false, false, false,
                                false, false, true, true, true, true,  true};

// Stores one value in the field numbered i. There is no default case, so an index above 14 would
// do nothing; both callers stop at 14.
void read_field(Hello& h, std::size_t i, const json& v) {
  switch (i) {
    case 0: h.authentication_required = read_bool(v); break;
    case 1: h.initial_setup_required = read_bool(v); break;
    case 2: h.language = read_text(v); break;
    case 3: h.locale = read_text(v); break;
    case 4: h.name = read_text(v); break;
    case 5: h.authenticated = read_opt_bool(v); break;
    case 6:
      h.cache_hashes = read_opt_list<CacheHash>(v, [](const json& e) {
        auto [a, b] = read_pair(e, "CacheHash", "hash", "method");
        return CacheHash{std::move(a), std::move(b)};
      });
      break;
    case 7:
      h.experiences = read_opt_list<Experience>(v, [](const json& e) {
        auto [a, b] = read_pair(e, "Experience", "name", "version");
        return Experience{std::move(a), std::move(b)};
      });
      break;
    case 8: h.permission_scopes = read_opt_list<PermissionScope>(v, read_scope); break;
    case 9: h.username = read_opt_text(v); break;
    case 10: h.protocol_version = read_text(v); break;
    case 11: h.push_button_auth_available = read_bool(v); break;
    case 12: h.server = read_text(v); break;
    case 13: h.uuid = read_uuid(v); break;
    case 14: h.version = read_text(v); break;
  }
}

}  // namespace

platform::Result<Hello, JsonError> read_hello(const json& v) {
  try {
    Hello h;
    if (v.is_object()) {
      // The DOM holds each key once, so a repeated key cannot reach here.
      bool seen[15] = {};
      for (const auto& [k, e] : v.items()) {
        // A key that matches no entry is skipped, so unknown fields cause no error.
        for (std::size_t i = 0; i < 15; ++i) {
          if (k == kFields[i]) {
            seen[i] = true;
            read_field(h, i, e);
          }
        }
      }
      // Runs after the members have been read, so a wrong type in a present field is reported
      // before a missing one. Among several missing fields, the first in kFields order is named.
      for (std::size_t i = 0; i < 15; ++i) {
        if (kRequired[i] && !seen[i]) fail(fmt::format("missing field `{}`", kFields[i]));
      }
      return h;
    }
    if (v.is_array()) {
      if (v.size() < 15) {
        fail(fmt::format("invalid length {}, expected struct Hello with 15 elements", v.size()));
      }
      if (v.size() > 15) {
        fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      }
      for (std::size_t i = 0; i < 15; ++i) read_field(h, i, v[i]);
      return h;
    }
    invalid_type(v, "struct Hello");
  } catch (Fail& f) {
    // The flag is eof: the text had already been parsed, so the fault is in its shape and not an
    // early end. Exceptions other than Fail pass through.
    return platform::unexpected(JsonError{std::move(f.message), false});
  }
}

}  // namespace corvale_hems_rpc
