#include "brisk_core/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brisk_core/socket_address.hpp"
#include "brisk_core/text.hpp"
#include "config_loader.hpp"
#include "platform/log_capture.hpp"

namespace brisk_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brisk-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

const std::string kDefaults =
    "Configuration { talvik_addr: 127.0.0.1:2223, fluvio_addr: 127.0.0.1:9003, "
    "fluvio_topic_names: [], poll_interval: 900, serial_number: \"SN123\" }";

struct Case {
  const char* name;
  std::optional<std::string> serial;  // nullopt: no serial-number file
  std::optional<std::string> toml;    // nullopt: no Settings.toml
  Env env;
  std::optional<OverrideMap> overrides;
  // A debug form beginning with "Configuration {", else the start of the
  // error's text form.
  std::string expect;
};

class LoadConfiguration : public ::testing::TestWithParam<Case> {};

TEST_P(LoadConfiguration, Layers) {
  const Case& c = GetParam();
  TempDir dir;
  ConfigurationSources sources;
  sources.serial_number_path = c.serial ? dir.file("serialnumber", *c.serial) : dir.path("none");
  sources.default_config_path = c.toml ? dir.file("Settings.toml", *c.toml) : dir.path("none.toml");
  sources.environment = c.env;
  auto log = platform::log::CaptureSink::install();

  auto r = load_configuration(std::nullopt, c.overrides, sources);
  if (c.expect.rfind("Configuration {", 0) == 0) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->debug(), c.expect);
  } else {
    ASSERT_FALSE(r) << r->debug();
    EXPECT_THAT(r.error().display(), StartsWith(c.expect));
  }
  EXPECT_EQ(log->contains(platform::log::Level::Error,
                          "Failed to read serial number: No such file or directory (os error 2)"),
            !c.serial);
}

std::string with(std::string_view field, std::string_view value) {
  // The defaults' debug form with one field's value replaced.
  std::string out = kDefaults;
  const size_t at = out.find(std::string(field) + ": ") + field.size() + 2;
  const size_t end = out.find(field == "serial_number" ? " }" : ", ", at);
  return out.replace(at, end - at, value);
}

const std::string kSn = "SN123\n";
const std::string kBuilder = "Configuration builder error: ";
const std::string kTopics = "The fluvio topic names are invalid: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfiguration,
    ::testing::Values(
        Case{"defaults", kSn, {}, {}, {}, kDefaults},
        Case{"blank_serial", " \t\r\n", {}, {}, {}, with("serial_number", "\"\"")},
        Case{"unicode_trim", "\xC2\xA0SN123\xE3\x80\x80\n", {}, {}, {}, kDefaults},
        Case{"serial_escaped", "a\"b\tc\n", {}, {}, {}, with("serial_number", R"("a\"b\tc")")},
        Case{"no_serial", {}, {}, {}, {}, kBuilder + "missing field `SERIAL_NUMBER`"},
        Case{"no_serial_env",
             {},
             {},
             {{"BRISK__SERIAL_NUMBER", "X1"}},
             {},
             with("serial_number", "\"X1\"")},
        Case{"file_then_env",
             kSn,
             "POLL_INTERVAL = 60\n",
             {{"BRISK__POLL_INTERVAL", "30"}},
             {},
             with("poll_interval", "30")},
        Case{"override_on_top",
             kSn,
             "POLL_INTERVAL = 60\n",
             {{"BRISK__POLL_INTERVAL", "30"}},
             OverrideMap{{"POLL_INTERVAL", "10"}},
             with("poll_interval", "10")},
        Case{"file_only",
             kSn,
             "POLL_INTERVAL = 60\nSERIAL_NUMBER = 42\n",
             {},
             {},
             "Configuration { talvik_addr: 127.0.0.1:2223, fluvio_addr: 127.0.0.1:9003, "
             "fluvio_topic_names: [], poll_interval: 60, serial_number: \"42\" }"},
        Case{"file_keys_exact_case", kSn, "talvik_addr = \"10.0.0.1:1\"\n", {}, {}, kDefaults},
        Case{"env_case_insensitive",
             kSn,
             {},
             {{"brisk__talvik_addr", "10.0.0.1:1"}},
             {},
             with("talvik_addr", "10.0.0.1:1")},
        Case{"env_mixed_case",
             kSn,
             {},
             {{"Brisk__Talvik_Addr", "10.0.0.2:2"}},
             {},
             with("talvik_addr", "10.0.0.2:2")},
        Case{"env_wrong_separator",
             kSn,
             {},
             {{"BRISK_TALVIK_ADDR", "10.0.0.1:1"}, {"TALVIK_ADDR", "10.0.0.1:1"}},
             {},
             kDefaults},
        Case{"env_topics_always_text",
             kSn,
             {},
             {{"BRISK__FLUVIO_TOPIC_NAMES", "[\"a\"]"}},
             {},
             kBuilder + "invalid type: string"},
        Case{"env_not_utf8", kSn, {}, {{"BRISK__SERIAL_NUMBER", "\xFF"}}, {}, kBuilder},
        Case{"env_poll_plus",
             kSn,
             {},
             {{"BRISK__POLL_INTERVAL", "+7"}},
             {},
             with("poll_interval", "7")},
        Case{"env_poll_negative", kSn, {}, {{"BRISK__POLL_INTERVAL", "-5"}}, {}, kBuilder},
        Case{"file_poll_negative", kSn, "POLL_INTERVAL = -5\n", {}, {}, kBuilder},
        Case{"file_poll_float", kSn, "POLL_INTERVAL = 1.5\n", {}, {}, kBuilder},
        Case{"topics_array",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", R"(["a", "b"])"}},
             with("fluvio_topic_names", R"(["a", "b"])")},
        Case{"topics_empty_array",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", " [ ] "}},
             kDefaults},
        Case{"topics_plain_text",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", "a"}},
             kBuilder + "invalid type: string \"a\", expected a sequence"},
        Case{"topics_joined_arrays",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", R"(["a"],["b"])"}},
             kTopics},
        Case{"array_of_number_any_key",
             kSn,
             {},
             {},
             OverrideMap{{"SERIAL_NUMBER", " [1]"}},
             kTopics},
        Case{"array_after_unicode_space",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", "\xC2\xA0[\"a\"]"}},
             kTopics},
        Case{"override_kept_untrimmed",
             kSn,
             {},
             {},
             OverrideMap{{"SERIAL_NUMBER", " X "}},
             with("serial_number", "\" X \"")},
        Case{"host_name_refused",
             kSn,
             {},
             {},
             OverrideMap{{"TALVIK_ADDR", "localhost:2223"}},
             kBuilder + "invalid socket address syntax for key `TALVIK_ADDR`"},
        Case{"ipv6_accepted",
             kSn,
             "FLUVIO_ADDR = \"[0::1]:2223\"\n",
             {},
             {},
             with("fluvio_addr", "[::1]:2223")},
        Case{"ipv6_env",
             kSn,
             {},
             {{"BRISK__TALVIK_ADDR", "[::1]:2223"}},
             {},
             with("talvik_addr", "[::1]:2223")},
        // An override that begins with "[" is always read as a topic list.
        Case{"ipv6_override_is_a_list",
             kSn,
             {},
             {},
             OverrideMap{{"TALVIK_ADDR", "[::1]:2223"}},
             kTopics},
        Case{"file_invalid", kSn, "POLL_INTERVAL = \n", {}, {}, kBuilder + "TOML parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadConfiguration, FileProblems) {
  TempDir dir;
  ConfigurationSources sources;
  sources.serial_number_path = dir.file("serialnumber", "SN123");
  sources.environment = Env{};
  // An explicit path that names nothing is an empty layer.
  auto missing = load_configuration(dir.path("absent.toml"), std::nullopt, sources);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->debug(), kDefaults);
  // A path that exists but cannot be read fails the load.
  ::mkdir(dir.path("adir").c_str(), 0700);
  auto unreadable = load_configuration(dir.path("adir"), std::nullopt, sources);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ConfigurationError::Kind::ConfigBuilder);
  EXPECT_THAT(unreadable.error().display(), HasSubstr("(os error 21)"));
}

TEST(LoadConfiguration, ErrorForms) {
  const ConfigurationError builder{ConfigurationError::Kind::ConfigBuilder,
                                   "missing field `SERIAL_NUMBER`"};
  EXPECT_EQ(builder.debug(), "ConfigBuilder(missing field `SERIAL_NUMBER`)");
  const ConfigurationError topics{ConfigurationError::Kind::InvalidTopicNames, "bad \"x\""};
  EXPECT_EQ(topics.display(), "The fluvio topic names are invalid: bad \"x\"");
  EXPECT_EQ(topics.debug(), R"(InvalidTopicNames("bad \"x\""))");
}

TEST(ReadSerialNumber, Failures) {
  TempDir dir;
  auto log = platform::log::CaptureSink::install();
  EXPECT_EQ(read_serial_number(dir.file("sn", "\xC3\x28")), std::nullopt);
  ::mkdir(dir.path("d").c_str(), 0700);
  EXPECT_EQ(read_serial_number(dir.path("d")), std::nullopt);
  const auto records = log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "brisk_core::configuration");
  EXPECT_EQ(records[0].message, "Failed to read serial number: stream did not contain valid UTF-8");
  EXPECT_EQ(records[1].message, "Failed to read serial number: Is a directory (os error 21)");
}

TEST(EnvironmentKey, Conversion) {
  const std::pair<const char*, const char*> cases[] = {
      {"talvik_addr", "TALVIK_ADDR"},
      {"Poll-Interval", "POLL_INTERVAL"},
      {"a__b", "A.B"},
      {"addr2x", "ADDR_2_X"},
      {"_x  y_", "X_Y"},
      {"serial_number", "SERIAL_NUMBER"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::environment_key(in, "__"), out) << in;
}

TEST(SocketAddress, ParseAndText) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:2223", "127.0.0.1:2223"},
      {"0.0.0.0:00080", "0.0.0.0:80"},
      {"[::1]:2223", "[::1]:2223"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
      {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[::1.2.3.4]:5", "[::102:304]:5"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
  };
  for (const auto& [in, out] : good) {
    auto a = SocketAddress::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out);
  }
  for (const char* bad :
       {"localhost:2223", "127.0.0.1", "01.2.3.4:1", "1.2.3.256:1", "1.2.3.4:65536", "1.2.3:4",
        "::1:80", "[::1]", "[::1]2223", "1.2.3.4:+1", "1.2.3.4: 1", "[::1%x]:1", ""}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

TEST(Text, Utf8AndTrim) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8 x y\xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
}

}  // namespace
}  // namespace brisk_core
