// The params of the server's "JSONRPC.Hello" reply, read strictly: a reply
// that does not read as a Hello fails the handshake attempt.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvale_hems_rpc/json.hpp"
#include "platform/result.hpp"

namespace corvale_hems_rpc {

struct CacheHash {
  std::string hash;
  std::string method;
  friend bool operator==(const CacheHash&, const CacheHash&) = default;
};

struct Experience {
  std::string name;
  std::string version;
  friend bool operator==(const Experience&, const Experience&) = default;
};

enum class PermissionScope {
  PermissionScopeNone,
  PermissionScopeControlThings,
  PermissionScopeConfigureThings,
  PermissionScopeExecuteRules,
  PermissionScopeConfigureRules,
  PermissionScopeAdmin,
};

using Uuid = std::array<std::uint8_t, 16>;

// RFC 9562 text forms: 32 hex digits, the hyphenated 8-4-4-4-12 form, that
// form in braces, or after "urn:uuid:"; digits in either case.
platform::Result<Uuid, std::string> parse_uuid(std::string_view text);

struct Hello {
  bool authentication_required = false;
  bool initial_setup_required = false;
  std::string language;
  std::string locale;
  std::string name;
  std::optional<bool> authenticated;
  std::optional<std::vector<CacheHash>> cache_hashes;
  std::optional<std::vector<Experience>> experiences;
  std::optional<std::vector<PermissionScope>> permission_scopes;
  std::optional<std::string> username;
  std::string protocol_version;
  bool push_button_auth_available = false;
  std::string server;
  Uuid uuid{};
  std::string version;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// Reads the object form (any member order, unknown members skipped) or the
// fifteen-element array form.
platform::Result<Hello, JsonError> read_hello(const nlohmann::json& params);

}  // namespace corvale_hems_rpc
