// Reading the Hello reply's params and UUID texts.
#include "corvale_hems_rpc/hello.hpp"

#include <gtest/gtest.h>

using namespace corvale_hems_rpc;
using nlohmann::json;

namespace {

// The smallest Hello object that the reader accepts. Five members that as_array lists
// (authenticated, cacheHashes, experiences, permissionScopes, username) are left out here, so the
// plain "minimal" case also proves that they are optional. Most other cases change one thing in a
// fresh copy of it, so a failure points at that one change.
json minimal() {
  return json{{"authenticationRequired", false},
              {"initialSetupRequired", false},
              {"language", "de"},
              {"locale", "de_DE"},
              {"name", "Talvik"},
              {"protocol version", "7.1"},
              {"pushButtonAuthAvailable", true},
              {"server", "talvik"},
              {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
              {"version", "1.2.3"}};
}

// Takes the base by value, so the edit stays in this copy. The subscript adds a missing key or
// overwrites an existing one, which lets the same helper set optional members and spoil required
// ones. Calls nest to make several changes.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

// Erasing a key that is not there does nothing, so a misspelt key here would silently leave the
// object complete.
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

// One table row. The name becomes part of the gtest test name, so it must be unique in the suite
// and hold only letters, digits and underscores.
struct Case {
  std::string name;
  json params;
  std::string error;  // empty: reads
};

class ReadHello : public ::testing::TestWithParam<Case> {};

// An empty error text means that the read must succeed. Otherwise it must fail with a message that
// contains the text, so a row may give only the telling part, such as "UUID".
TEST_P(ReadHello, Table) {
  auto r = read_hello(GetParam().params);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    // Must be an ASSERT: the next line asks for the error, which a successful result does not
    // have.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(GetParam().error), std::string::npos) << r.error().message;
  }
}

// Turns a Hello object into its positional form, where a member is known only by its place. Absent
// members become null to keep later ones in position; the "array_form" case shows that null is
// accepted in the five optional places.
json as_array(const json& o) {
  // The order is what the positional reader expects, not the sorted order of the JSON object. The
  // 15 names match the "15 elements" in the length error below, so a new member must be added here
  // at its proper place and in that text.
  static const char* keys[] = {"authenticationRequired",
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
  json a = json::array();
  // The contains test is needed because the object is const: nlohmann's const subscript must not
  // be used with a missing key.
  for (const char* k : keys) a.push_back(o.contains(k) ? o[k] : json());
  return a;
}

// "first_missing_named" removes uuid and language and expects language, the earlier one in the
// positional order. In the scope rows, doubled braces around a name and a null build an object,
// while json::array forces a list. "uuid_bad_hyphen" keeps all 32 digits and moves only the first
// hyphen by one place, so it fails on position and not on length.
INSTANTIATE_TEST_SUITE_P(
    Params, ReadHello,
    ::testing::Values(
        Case{"minimal", minimal(), ""},
        Case{"extra_member", with(minimal(), "unknown", json::array({1, {{"x", nullptr}}})), ""},
        Case{"no_space_key", with(without(minimal(), "protocol version"), "protocolversion", "7"),
             "missing field `protocol version`"},
        Case{"first_missing_named", without(without(minimal(), "uuid"), "language"),
             "missing field `language`"},
        Case{"authenticated_null", with(minimal(), "authenticated", nullptr), ""},
        Case{"authenticated_string", with(minimal(), "authenticated", "yes"),
             "invalid type: string \"yes\", expected a boolean"},
        Case{"scopes", with(minimal(), "permissionScopes",
                            json::array({"PermissionScopeAdmin", {{"PermissionScopeNone", nullptr}}})),
             ""},
        Case{"scope_short_name", with(minimal(), "permissionScopes", json::array({"Admin"})),
             "unknown variant `Admin`, expected one of `PermissionScopeNone`, "
             "`PermissionScopeControlThings`, `PermissionScopeConfigureThings`, "
             "`PermissionScopeExecuteRules`, `PermissionScopeConfigureRules`, `PermissionScopeAdmin`"},
        Case{"scope_two_keys", with(minimal(), "permissionScopes",
                                    json::array({{{"PermissionScopeNone", nullptr}, {"PermissionScopeAdmin", nullptr}}})),
             "expected map with a single key"},
        Case{"scope_number", with(minimal(), "permissionScopes", json::array({3})), "expected string or map"},
        Case{"scopes_not_list", with(minimal(), "permissionScopes", "x"), "expected a sequence"},
        Case{"cache_hash_array", with(minimal(), "cacheHashes", json::array({json::array({"h", "m"})})), ""},
        Case{"cache_hash_method_only", with(minimal(), "cacheHashes", json::array({{{"method", "m"}}})),
             "missing field `hash`"},
        Case{"cache_hash_short", with(minimal(), "cacheHashes", json::array({json::array({"h"})})),
             "expected struct CacheHash with 2 elements"},
        Case{"experience_long", with(minimal(), "experiences", json::array({json::array({"a", "b", "c"})})),
             "expected fewer elements in array"},
        Case{"experience_number", with(minimal(), "experiences", json::array({1})),
             "expected struct Experience"},
        Case{"uuid_braces_upper", with(minimal(), "uuid", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"), ""},
        Case{"uuid_simple", with(minimal(), "uuid", "0f8fad5bd9cb469fa16570867728950e"), ""},
        Case{"uuid_urn", with(minimal(), "uuid", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), ""},
        Case{"uuid_31_digits", with(minimal(), "uuid", "0f8fad5bd9cb469fa16570867728950"), "UUID"},
        Case{"uuid_bad_hyphen", with(minimal(), "uuid", "0f8fad5bd-9cb-469f-a165-70867728950e"), "UUID"},
        Case{"uuid_non_hex", with(minimal(), "uuid", "0f8fad5b-d9cb-469f-a165-70867728950g"), "UUID"},
        Case{"uuid_number", with(minimal(), "uuid", 5), "expected a UUID string"},
        Case{"array_form", as_array(minimal()), ""},
        Case{"array_14", [] { auto a = as_array(minimal()); a.erase(a.size() - 1); return a; }(),
             "invalid length 14, expected struct Hello with 15 elements"},
        Case{"array_16", [] { auto a = as_array(minimal()); a.push_back(1); return a; }(),
             "expected fewer elements in array"},
        Case{"not_object", json("hello"), "expected struct Hello"}),
    [](const auto& info) { return info.param.name; });

// The table checks only whether a read succeeds; this test checks where the values land. The two
// setup flags are given opposite values, so that swapping them would be noticed.
TEST(ReadHelloTest, Values) {
  auto j = with(with(minimal(), "initialSetupRequired", true), "username", "u");
  auto h = read_hello(j);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->initial_setup_required);
  EXPECT_FALSE(h->authentication_required);
  EXPECT_EQ(h->username, "u");
  // The UUID text begins with 0f and ends with 0e, so the first and last bytes together show that
  // bytes are stored in the order of the text.
  EXPECT_EQ(h->uuid[0], 0x0f);
  EXPECT_EQ(h->uuid[15], 0x0e);
  EXPECT_EQ(h->protocol_version, "7.1");
}

}  // namespace
