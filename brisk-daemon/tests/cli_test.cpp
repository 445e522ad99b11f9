/*
 * Tests the command line from raw arguments to configuration overrides, without starting the
 * daemon. A helper runs the parser on a list of arguments and captures both output streams, so a
 * case can check the parsed values or exit status together with what was printed. Valid forms go
 * on through cli_overrides(), and one test carries the result into load_configuration(). Refused
 * forms must end with status 2 and a message on the error stream, while help and version end with
 * 0 and print to the output stream.
 */
#include "brisk_daemon/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "brisk_core/configuration.hpp"

namespace brisk_daemon {
namespace {

using ::testing::HasSubstr;

// The streams are kept apart because help and version text belongs on the first and usage errors
// on the second.
struct Parsed {
  std::variant<CliArgs, CliExit> result;
  std::string out, err;
};

// Takes the arguments without the program name and puts it in front, since the parser starts
// reading at index 1. The pointers are collected after that insertion, which may move the strings,
// and they stay valid because `args` lives until the call has returned.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "brisk-daemon");
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto r = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

// The configuration path is compared separately because cli_overrides() does not put it in the
// map.
struct ValidCase {
  std::vector<std::string> args;
  brisk_core::OverrideMap overrides;
  std::optional<std::string> config_path;
};

// The interval is compared after normalising: "+007" loses its plus sign, parses to 7 and comes
// back as "7". 18446744073709551615 is the largest 64-bit value and must survive unchanged.
// Repeated topics are joined with commas, while a JSON array given once passes through as it is.
TEST(CommandLine, ValidFormsGiveOverrides) {
  const ValidCase cases[] = {
      {{}, {}, {}},
      {{"-c", "/etc/b.toml"}, {}, "/etc/b.toml"},
      {{"--config-path=rel.toml"}, {}, "rel.toml"},
      {{"-t", "127.0.0.1:1", "--fluvio", "[::1]:2", "-s", " SN "},
       {{"TALVIK_ADDR", "127.0.0.1:1"}, {"FLUVIO_ADDR", "[::1]:2"}, {"SERIAL_NUMBER", " SN "}},
       {}},
      {{"--topics", "a", "--topics=b", "--topics", "c"}, {{"FLUVIO_TOPIC_NAMES", "a,b,c"}}, {}},
      {{"--topics", R"(["t1", "t2"])"}, {{"FLUVIO_TOPIC_NAMES", R"(["t1", "t2"])"}}, {}},
      {{"-p", "0"}, {{"POLL_INTERVAL", "0"}}, {}},
      {{"-p10"}, {{"POLL_INTERVAL", "10"}}, {}},
      {{"--poll-interval", "+007"}, {{"POLL_INTERVAL", "7"}}, {}},
      {{"--poll-interval=18446744073709551615"}, {{"POLL_INTERVAL", "18446744073709551615"}}, {}},
      // A value that begins with "-" is given attached; "-" alone is a value.
      {{"--serial=--help"}, {{"SERIAL_NUMBER", "--help"}}, {}},
      {{"-s-V"}, {{"SERIAL_NUMBER", "-V"}}, {}},
      {{"-s", "-"}, {{"SERIAL_NUMBER", "-"}}, {}},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.args);
    const auto* args = std::get_if<CliArgs>(&p.result);
    // Must stop the test here on failure, since the pointer is dereferenced below; the parser's
    // own message is added to the report.
    ASSERT_TRUE(args) << ::testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(cli_overrides(*args), c.overrides) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args->config_path, c.config_path);
    EXPECT_EQ(p.out + p.err, "");
  }
}

// Two checks produce these errors. The scan before CLI11 catches repeated options and missing
// values; it counts by option, so "-c" with "--config-path" is a repeat, and so is the same value
// given twice. CLI11 and its validators refuse the rest: unknown names, the stray "b" after a
// topic, and 18446744073709551616, which is one past the 64-bit range.
TEST(CommandLine, UsageErrorsExitTwo) {
  const std::vector<std::string> cases[] = {
      {"--unknown"},
      {"extra"},
      {"-t", "a", "-t", "b"},
      {"-c", "a", "--config-path", "b"},
      {"-p", "1", "--poll-interval", "1"},
      {"-p", "-1"},
      {"-p", "0x10"},
      {"-p", "010x"},
      {"-p", "18446744073709551616"},
      {"-p", "+"},
      {"-p", ""},
      {"-p", " 1"},
      {"-s"},
      {"--topics", "a", "b"},
      {"-s", "\xFF"},
      // An option where a value is due: the option before it has none.
      {"-s", "--help"},
      {"--serial", "-V"},
      {"-c", "-t", "127.0.0.1:1"},
      {"--topics", "--serial", "x"},
      {"-t", "-x"},
  };
  for (const auto& args : cases) {
    const auto p = parse(args);
    const auto* exit = std::get_if<CliExit>(&p.result);
    ASSERT_TRUE(exit) << ::testing::PrintToString(args);
    EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(args);
    // Shows that "-s --help" was not answered with the help text, which would go to this stream.
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err, "") << ::testing::PrintToString(args);
  }
}

// A usage error names the option and the argument it refused.
TEST(CommandLine, UsageErrorsNameTheOptionAndTheValue) {
  // Each entry pairs the arguments with fragments that must all occur in the message. The long
  // name is expected even where the short one was typed. "-p-5" passes the first scan as an
  // attached value and is refused by the interval validator, and the byte 0xFF is shown as the
  // UTF-8 replacement character.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"-p", "-5"}, {"--poll-interval", "'-5'", "decimal number"}},
      {{"--poll-interval=0x10"}, {"--poll-interval", "'0x10'"}},
      {{"-p-5"}, {"--poll-interval", "'-5'"}},
      {{"-s", "--help"}, {"--serial", "'--help'", "--serial=--help"}},
      {{"-t", "-x"}, {"--talvik", "'-x'", "--talvik=-x"}},
      {{"-s", "\xFF"}, {"--serial", "invalid UTF-8", "'\xEF\xBF\xBD'"}},
      {{"--config-path"}, {"--config-path: a value is required"}},
      {{"-t", "a", "--talvik=b"}, {"--talvik", "'b'", "'a'"}},
      {{"-p1", "-c", "x", "-p", "2"}, {"--poll-interval", "'2'", "'1'"}},
      {{"--unknown"}, {"--unknown"}},
  };
  for (const auto& [args, parts] : cases) {
    const auto p = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.result)) << ::testing::PrintToString(args);
    for (const auto& part : parts) {
      EXPECT_THAT(p.err, HasSubstr(part)) << ::testing::PrintToString(args);
    }
  }
}

// Bracketed IPv6 addresses given with -t and -f reach the configuration as
// addresses, and a JSON array given with --topics as a list.
TEST(CommandLine, Ipv6AddressesAndTopicListReachTheConfiguration) {
  const auto p =
      parse({"-t", "[::1]:2223", "-f", "[::1]:9003", "--topics", R"(["a", "b"])", "-s", "SN1"});
  const auto* args = std::get_if<CliArgs>(&p.result);
  ASSERT_TRUE(args) << p.err;
  // The paths point nowhere and the environment is set but left empty, so that the machine running
  // the test does not shape the result. The interval of 900 in the expected text was not given on
  // the command line.
  brisk_core::ConfigurationSources sources;
  sources.serial_number_path = "/nonexistent/serialnumber";
  sources.default_config_path = "/nonexistent/Settings.toml";
  sources.environment.emplace();
  const auto c = brisk_core::load_configuration(std::nullopt, cli_overrides(*args), sources);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->debug(),
            "Configuration { talvik_addr: [::1]:2223, fluvio_addr: [::1]:9003, "
            "fluvio_topic_names: [\"a\", \"b\"], poll_interval: 900, serial_number: \"SN1\" }");
}

TEST(CommandLine, HelpAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    const auto p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(p.result));
    EXPECT_EQ(std::get<CliExit>(p.result).status, 0);
    EXPECT_EQ(p.out, "brisk-daemon 0.1.0\n");
  }
  const auto p = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(p.result));
  EXPECT_EQ(std::get<CliExit>(p.result).status, 0);
  EXPECT_EQ(parse({"-h"}).out, p.out);
  // Options in their fixed order, then help, then version.
  const char* in_order[] = {"--config-path <CONFIG_PATH>",
                            "Configuration File Path (default: Settings.toml)",
                            "--talvik <TALVIK>",
                            "Talvik Connection String",
                            "--fluvio <FLUVIO>",
                            "Fluvio Connection String, e.g. \"127.0.0.1:9003\"",
                            "--topics <TOPICS>",
                            "Topic Names List, e.g. '[\"topic1\", \"topic2\"]'",
                            "--poll-interval <POLL_INTERVAL>",
                            "Polling-Intervall (Seconds)",
                            "--serial <SERIAL>",
                            "Serial Number",
                            "-h,--help",
                            "-V,--version"};
  // Each search starts where the previous text was found, so a text that appears only earlier in
  // the help fails the test; this checks the order as well as the presence.
  size_t at = 0;
  for (const char* text : in_order) {
    const size_t found = p.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << p.out;
    at = found;
  }
  EXPECT_THAT(p.out, HasSubstr("brisk-daemon"));
}

}  // namespace
}  // namespace brisk_daemon
