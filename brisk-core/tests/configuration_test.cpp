/*
 * Writes small files into a temporary directory, loads a configuration from them and compares the
 * debug or error text that comes back. Most cases are rows of one table that stack a serial number
 * file, a settings file, environment pairs and overrides, so the result shows which layer won. The
 * environment is passed in as data, which keeps the rows independent of the process and of each
 * other. Further tests feed files that must be refused, under a time limit, and call the depth
 * guard, key conversion, address parser and text helpers directly.
 */
#include "brisk_core/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "brisk_core/socket_address.hpp"
#include "brisk_core/text.hpp"
#include "config_loader.hpp"
#include "platform/log_capture.hpp"
#include "toml_depth.hpp"

namespace brisk_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh directory that is removed with its content when the object goes out of scope, so the
// paths it hands out are good only while it lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "brisk-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Only joins the names and creates nothing, so it also serves for a file that must be missing.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// What a load gives when the serial number is SN123 and nothing else is set. Rows that change one
// field derive their text from it through with.
const std::string kDefaults =
    "Configuration { talvik_addr: 127.0.0.1:2223, fluvio_addr: 127.0.0.1:9003, "
    "fluvio_topic_names: [], poll_interval: 900, serial_number: \"SN123\" }";

// One row of the table. An absent serial or toml still gives the load a path, but to a file that
// does not exist; an empty string would create an empty file, which is a different case.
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
  // Installed before the load, so that the line about an unreadable serial number is captured.
  auto log = platform::log::CaptureSink::install();

  auto r = load_configuration(std::nullopt, c.overrides, sources);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (c.expect.rfind("Configuration {", 0) == 0) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->debug(), c.expect);
  } else {
    ASSERT_FALSE(r) << r->debug();
    // Comparing only the start lets a row leave out the parts of a message it does not pin down;
    // several rows give just kBuilder.
    EXPECT_THAT(r.error().display(), StartsWith(c.expect));
  }
  // Checked in both directions: the line must be there without a serial number file and must be
  // missing with one. That holds even for no_serial_env, where the environment supplies the number
  // and the load succeeds.
  EXPECT_EQ(log->contains(platform::log::Level::Error,
                          "Failed to read serial number: No such file or directory (os error 2)"),
            !c.serial);
}

std::string with(std::string_view field, std::string_view value) {
  // The defaults' debug form with one field's value replaced.
  std::string out = kDefaults;
  // For poll_interval, at lands on the 9 of 900 and end on the comma after it, so the value 30
  // gives "poll_interval: 30, ". The field must occur in kDefaults.
  const size_t at = out.find(std::string(field) + ": ") + field.size() + 2;
  // serial_number is the last field, so its value is closed by the brace and not by a comma.
  const size_t end = out.find(field == "serial_number" ? " }" : ", ", at);
  return out.replace(at, end - at, value);
}

// The line end belongs to the file's content and has to be trimmed for a row to match kDefaults.
const std::string kSn = "SN123\n";
const std::string kBuilder = "Configuration builder error: ";

// The layers rise from the serial number file through the settings file and the environment to the
// overrides: in override_on_top, 60 loses to 30 and 30 to 10. An override that is a JSON array of
// texts becomes a list, while [1], joined arrays and bracketed addresses stay text; an environment
// value stays text even if it looks like an array. Each name becomes part of a test name, so it
// must be unique and use only letters, digits and underscores.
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
             kBuilder + R"(invalid type: string "[\"a\"],[\"b\"]", expected a sequence)"},
        Case{"array_of_number_any_key",
             kSn,
             {},
             {},
             OverrideMap{{"SERIAL_NUMBER", " [1]"}},
             with("serial_number", "\" [1]\"")},
        Case{"array_after_unicode_space",
             kSn,
             {},
             {},
             OverrideMap{{"FLUVIO_TOPIC_NAMES", "\xC2\xA0[\"a\"]"}},
             kBuilder + "invalid type: string"},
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
        // A bracketed IPv6 address is not a JSON array: it stays an address.
        Case{"ipv6_overrides",
             kSn,
             {},
             {},
             OverrideMap{{"TALVIK_ADDR", "[::1]:2223"}, {"FLUVIO_ADDR", "[0::1]:9003"}},
             "Configuration { talvik_addr: [::1]:2223, fluvio_addr: [::1]:9003, "
             "fluvio_topic_names: [], poll_interval: 900, serial_number: \"SN123\" }"},
        // An array of texts stays an array, whatever the key.
        Case{"array_for_an_address",
             kSn,
             {},
             {},
             OverrideMap{{"TALVIK_ADDR", R"(["127.0.0.1:1"])"}},
             kBuilder + "invalid type: sequence, expected socket address for key `TALVIK_ADDR`"},
        Case{"file_invalid", kSn, "POLL_INTERVAL = \n", {}, {}, kBuilder + "TOML parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string repeat(std::string_view part, size_t n) {
  std::string out;
  // Some tests ask for 100,000 parts, so the full size is reserved once.
  out.reserve(part.size() * n);
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Loads with `path` as the configuration file; a load that does not come
// back in time ends the test program (a FIFO once blocked start-up for good).
platform::Result<Configuration, ConfigurationError> load_guarded(const std::string& path,
                                                                 const TempDir& dir) {
  ConfigurationSources sources;
  // The serial number is valid and the environment empty, so a failed load can be blamed on the
  // file at path.
  sources.serial_number_path = dir.file("serialnumber", "SN123");
  sources.environment = Env{};
  // The load runs on a thread of its own so that this one can time it. Capturing by reference
  // works because the function does not return before the load has ended.
  auto done = std::async(std::launch::async, [&] { return load_configuration(path, {}, sources); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "loading %s did not end\n", path.c_str());
    // A future from std::async waits for its thread when destroyed, so returning from here would
    // hang on the stuck load. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  return done.get();
}

TEST(LoadConfiguration, FilesThatAreNotSmallSaneTomlFailTheLoad) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path
    const char* error;                  // part of the error text
  };
  // The cases keep pointers from c_str(), so this string must outlive them. The number in it has
  // to match kMaxTomlDepth.
  const std::string too_deep = "nested deeper than 127 levels";
  // make runs only when its case is reached, and the cases share one directory, so each uses a
  // file name of its own. Several nested texts are never closed or lack a value: the depth guard
  // answers as soon as the limit is passed, so the expected error is about depth and not about
  // syntax.
  const Case cases[] = {
      {"directory",
       [&] {
         ::mkdir(dir.path("adir").c_str(), 0700);
         return dir.path("adir");
       },
       "(os error 21)"},
      {"fifo",
       [&] {
         ::mkfifo(dir.path("fifo").c_str(), 0600);
         return dir.path("fifo");
       },
       "not a regular file"},
      {"endless device", [] { return std::string("/dev/zero"); }, "not a regular file"},
      {"over a megabyte",
       [&] {
         auto p = dir.file("big.toml", "POLL_INTERVAL = 5\n");
         // Extends the file with zero bytes to 1,048,577, one more than the largest size allowed.
         fs::resize_file(p, (1 << 20) + 1);
         return p;
       },
       "larger than 1048576 bytes"},
      // 9 KB of nested tables once overflowed the stack while converted.
      {"4,700 nested table headers",
       [&] { return dir.file("h.toml", "[" + repeat("a.", 4700) + "a]\nx = 1\n"); },
       too_deep.c_str()},
      {"nested table headers past the parser's own limit",
       [&] { return dir.file("h2.toml", "[" + repeat("a.", 100000) + "a]\n"); }, too_deep.c_str()},
      {"array of tables", [&] { return dir.file("at.toml", "[[" + repeat("a.", 200) + "a]]\n"); },
       too_deep.c_str()},
      {"dotted key", [&] { return dir.file("k.toml", repeat("a.", 100000) + "a = 1\n"); },
       too_deep.c_str()},
      {"inline arrays of a used key",
       [&] { return dir.file("ar.toml", "FLUVIO_TOPIC_NAMES = " + repeat("[", 100000)); },
       too_deep.c_str()},
      {"inline tables", [&] { return dir.file("it.toml", "x = " + repeat("{ a = ", 100000)); },
       too_deep.c_str()},
      {"dotted keys inside inline tables",
       [&] { return dir.file("ik.toml", "x = { " + repeat("a.", 200) + "a = 1 }\n"); },
       too_deep.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_guarded(c.make(), dir);
    ASSERT_FALSE(r) << r->debug();
    EXPECT_EQ(r.error().kind, ConfigurationError::Kind::ConfigBuilder);
    // The kind and the prefix are the same for every case; the text checked next tells which rule
    // refused the file.
    EXPECT_THAT(r.error().display(), StartsWith(kBuilder));
    EXPECT_THAT(r.error().display(), HasSubstr(c.error));
  }
}

TEST(LoadConfiguration, NestingThatIsOnlyTextOrModerateIsRead) {
  TempDir dir;
  // Counted as structure, this would open 10,000 levels, so the load succeeds only if strings and
  // comments are skipped.
  const std::string in_text = repeat("[{.", 5000);
  // The shallow tables count as 4 levels however many there are: [[t]] gives 2, the dot in a.b one
  // and the value one, and each header starts the count afresh. In the moderate case the header
  // gives 61 levels, the arrays 60 and the value 1, so 122 against a limit of 127. Dots in floats
  // and times come after the equals sign, where they are not counted.
  const std::pair<const char*, std::string> cases[] = {
      {"brackets, braces and dots in strings and comments",
       "SERIAL_NUMBER = \"" + in_text + "\"\n# " + in_text + "\nx = '" + in_text +
           "'\ny = \"\"\"\n" + repeat("[\\\"\n", 5000) + "\"\"\"\nz = '''" + repeat("{.\n", 5000) +
           "'''\n"},
      {"floats and times are not keys", "x = [" + repeat("1.5, ", 5000) + "2.5]\nt = [" +
                                            repeat("12:00:00.5, ", 500) + "01:00:00.25]\n"},
      {"many shallow tables", repeat("[[t]]\na.b = 1\n", 5000)},
      // Deep, within the bound, and never converted: no key of ours.
      {"moderate nesting in unused keys", "[" + repeat("a.", 60) + "a]\nb = " + repeat("[", 60) +
                                              repeat("]", 60) +
                                              "\nc = { d = { e = [ { f.g.h = 1 } ] } }\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = load_guarded(dir.file("ok.toml", text), dir);
    ASSERT_TRUE(r) << r.error().display();
    // Only the first text sets SERIAL_NUMBER, and it must come back whole; the other texts leave
    // the number to the serial number file.
    EXPECT_EQ(r->serial_number, text.rfind("SERIAL_NUMBER", 0) == 0 ? in_text : "SN123");
  }
}

TEST(LoadConfiguration, OnlyTheFirstLevelOfAUsedKeyIsConverted) {
  TempDir dir;
  // Nested values of a used key show their kind in the error, not content.
  auto r = load_guarded(
      dir.file("n.toml", "FLUVIO_TOPIC_NAMES = [\"a\", [[[\"b\"]]], { c = { d = 1 } }]\n"), dir);
  ASSERT_FALSE(r);
  // The error is about the second element, the first that is not a string. It is named by its kind
  // alone, and the table after it is not mentioned.
  EXPECT_EQ(r.error().display(),
            kBuilder + "invalid type: sequence, expected a string for key `FLUVIO_TOPIC_NAMES`");
  auto ok = load_guarded(dir.file("m.toml", "FLUVIO_TOPIC_NAMES = [\"a\", 'b']\n"), dir);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->fluvio_topic_names, (std::vector<std::string>{"a", "b"}));
}

TEST(TomlDepth, UpperBoundAtTheLimit) {
  // Each form at the deepest level accepted, then one level more.
  const std::pair<std::function<std::string(size_t)>, const char*> forms[] = {
      {[](size_t n) { return "[" + repeat("a.", n - 2) + "a]\nb = 1\n"; }, "header"},
      {[](size_t n) { return repeat("a.", n - 1) + "a = 1\n"; }, "dotted key"},
      {[](size_t n) { return "x = " + repeat("[", n - 1) + "1" + repeat("]", n - 1) + "\n"; },
       "arrays"},
      {[](size_t n) { return "x = " + repeat("{a = ", n - 1) + "1" + repeat("}", n - 1) + "\n"; },
       "inline tables"},
  };
  for (const auto& form : forms) {
    // At n = 10 the count reaches 9, and 9 + 1 is not above the limit of 10; at n = 11 it reaches
    // 10, and 10 + 1 is.
    EXPECT_FALSE(config::toml_may_nest_deeper_than(form.first(10), 10)) << form.second;
    EXPECT_TRUE(config::toml_may_nest_deeper_than(form.first(11), 10)) << form.second;
  }
}

TEST(LoadConfiguration, ErrorForms) {
  const ConfigurationError builder{ConfigurationError::Kind::ConfigBuilder,
                                   "missing field `SERIAL_NUMBER`"};
  // The builder's message appears in the debug form as it is, while that of InvalidTopicNames
  // below is quoted and escaped.
  EXPECT_EQ(builder.debug(), "ConfigBuilder(missing field `SERIAL_NUMBER`)");
  const ConfigurationError topics{ConfigurationError::Kind::InvalidTopicNames, "bad \"x\""};
  EXPECT_EQ(topics.display(), "The fluvio topic names are invalid: bad \"x\"");
  EXPECT_EQ(topics.debug(), R"(InvalidTopicNames("bad \"x\""))");
}

TEST(ReadSerialNumber, Failures) {
  TempDir dir;
  auto log = platform::log::CaptureSink::install();
  // C3 opens a two-byte sequence, but 28 is no continuation byte, so the file is not valid UTF-8.
  EXPECT_EQ(read_serial_number(dir.file("sn", "\xC3\x28")), std::nullopt);
  ::mkdir(dir.path("d").c_str(), 0700);
  EXPECT_EQ(read_serial_number(dir.path("d")), std::nullopt);
  // Never waits for a writer.
  ::mkfifo(dir.path("fifo").c_str(), 0600);
  EXPECT_EQ(read_serial_number(dir.path("fifo")), std::nullopt);
  const auto records = log->records();
  // Each failed read logs exactly one line, so the records can be matched to the calls by index.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "brisk_core::configuration");
  EXPECT_EQ(records[0].message, "Failed to read serial number: stream did not contain valid UTF-8");
  EXPECT_EQ(records[1].message, "Failed to read serial number: Is a directory (os error 21)");
  EXPECT_EQ(records[2].message, "Failed to read serial number: not a regular file");
}

TEST(EnvironmentKey, Conversion) {
  // The separator becomes a dot, and a hyphen or space becomes an underscore. Runs of these shrink
  // to one, those at either end are dropped, and a change between letters and digits splits words,
  // so addr2x gives ADDR_2_X.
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
  // Host names are not resolved, and an IPv6 address needs both its brackets and a port. A leading
  // zero is refused in an IPv4 part although a port may have one, and a port takes digits only,
  // with no sign or space.
  for (const char* bad :
       {"localhost:2223", "127.0.0.1", "01.2.3.4:1", "1.2.3.256:1", "1.2.3.4:65536", "1.2.3:4",
        "::1:80", "[::1]", "[::1]2223", "1.2.3.4:+1", "1.2.3.4: 1", "[::1%x]:1", ""}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

TEST(Text, Utf8AndTrim) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  // In order: an overlong form of zero, the surrogate U+D800, U+110000 just past the last code
  // point, a sequence cut short, and a continuation byte with no lead.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  // U+2028 and U+0085 are removed along with the plain space, while the space between x and y
  // stays.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8 x y\xC2\x85"), "x y");
  // FF cannot be decoded, so trimming stops at it from both sides and the byte is kept.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
}

}  // namespace
}  // namespace brisk_core
