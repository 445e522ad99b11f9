#include "brisk_daemon/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <ostream>

#include "brisk_core/text.hpp"
#include "platform/utf8.hpp"

namespace brisk_daemon {

namespace {

constexpr int kUsageError = 2;

// Every value is a text the configuration reads later; bytes that are not
// UTF-8 are refused here, where the user sees the message.
const CLI::Validator kUtf8Text(
    [](std::string& value) {
      // The refused value is shown with its invalid bytes replaced.
      return brisk_core::is_valid_utf8(value)
                 ? std::string()
                 : "invalid UTF-8 in value '" + platform::utf8_lossy(value) + "'";
    },
    "TEXT", "UTF-8 text");

// CLI11's own integer conversion also takes hex, octal, negative numbers
// (wrapped) and saturates on overflow, so the value is checked as text.
std::string poll_interval_refused(const std::string& value) {
  return "invalid value '" + value + "': expected a decimal number from 0 to " +
         std::to_string(std::numeric_limits<std::uint64_t>::max());
}
const CLI::Validator kPollInterval(
    [](std::string& value) {
      return parse_poll_interval(value) ? std::string() : poll_interval_refused(value);
    },
    "UINT64", "decimal seconds");

// Whether an option of `app` takes a value (a flag such as --help takes none).
bool takes_value(const CLI::App& app, const std::string& name) {
  const CLI::Option* o = app.get_option_no_throw(name);
  return o != nullptr && std::min(o->get_type_size_min(), o->get_items_expected_min()) > 0;
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// The usage error of an option left without its value names the option and
// the argument it did not take ("-p -5" reads as a value to a person).
std::string missing_value_message(const CLI::Option& o, const char* next, const CLI::Option* poll) {
  const std::string name = o.get_name();
  if (next == nullptr) return name + ": a value is required";
  const std::string shown = platform::utf8_lossy(next);
  if (&o == poll) return name + ": " + poll_interval_refused(shown);
  return name + ": refused the value '" + shown + "': a value that begins with \"-\" is written " +
         name + "=" + shown;
}

// CLI11 takes the argument after an option as its value whatever it looks
// like, so "-s --help" would set the serial number to "--help". An option is
// never a value here: an option written where a value is due leaves the one
// before it without its value. A value that begins with "-" can still be
// given attached ("--serial=-x", "-s-x"). Found here too, to name the value:
// a second value of an option other than `repeatable`. Returns the usage
// error's message, if any.
std::optional<std::string> usage_problem(const CLI::App& app, int argc, const char* const* argv,
                                         const CLI::Option* poll, const CLI::Option* repeatable) {
  std::map<const CLI::Option*, std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    std::string name;
    std::optional<std::string> attached;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      name = std::string(arg.substr(0, eq));
      if (eq != std::string_view::npos) attached = std::string(arg.substr(eq + 1));
    } else if (looks_like_option(arg)) {
      // A cluster of short options: the first that takes a value takes the
      // rest of the cluster, or the next argument when nothing is left.
      for (size_t j = 1; j < arg.size(); ++j) {
        const std::string short_name{'-', arg[j]};
        if (!takes_value(app, short_name)) continue;
        name = short_name;
        if (j + 1 < arg.size()) attached = std::string(arg.substr(j + 1));
        break;
      }
      if (name.empty()) continue;
    } else {
      continue;
    }
    if (!takes_value(app, name)) continue;
    const CLI::Option* o = app.get_option_no_throw(name);
    std::string value;
    if (attached) {
      value = std::move(*attached);
    } else {
      if (i + 1 == argc) return missing_value_message(*o, nullptr, poll);
      if (looks_like_option(argv[i + 1])) return missing_value_message(*o, argv[i + 1], poll);
      value = argv[++i];
    }
    if (o == repeatable) continue;
    if (auto [at, first] = given.emplace(o, value); !first) {
      return o->get_name() + ": refused the value '" + platform::utf8_lossy(value) +
             "': the option is given once (here already as '" + platform::utf8_lossy(at->second) +
             "')";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_poll_interval(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::variant<CliArgs, CliExit> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Bridge between the home-energy server, the Fluvio cluster and the D-Bus claiming "
      "service of the device.",
      "brisk-daemon"};
  // The help flag is added again after the options so that it is listed after them.
  app.set_help_flag();

  std::string config_path, talvik, fluvio, poll_interval, serial;
  std::vector<std::string> topics;
  auto* o_config = app.add_option("-c,--config-path", config_path,
                                  "Configuration File Path (default: Settings.toml)")
                       ->option_text("<CONFIG_PATH>")
                       ->check(kUtf8Text);
  auto* o_talvik = app.add_option("-t,--talvik", talvik, "Talvik Connection String")
                       ->option_text("<TALVIK>")
                       ->check(kUtf8Text);
  auto* o_fluvio =
      app.add_option("-f,--fluvio", fluvio, "Fluvio Connection String, e.g. \"127.0.0.1:9003\"")
          ->option_text("<FLUVIO>")
          ->check(kUtf8Text);
  auto* o_topics =
      app.add_option("--topics", topics, "Topic Names List, e.g. '[\"topic1\", \"topic2\"]'")
          ->option_text("<TOPICS>")
          ->allow_extra_args(false)
          ->check(kUtf8Text);
  auto* o_poll = app.add_option("-p,--poll-interval", poll_interval, "Polling-Intervall (Seconds)")
                     ->option_text("<POLL_INTERVAL>")
                     ->check(kPollInterval);
  auto* o_serial = app.add_option("-s,--serial", serial, "Serial Number")
                       ->option_text("<SERIAL>")
                       ->check(kUtf8Text);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "brisk-daemon 0.1.0", "Print version");

  try {
    if (auto problem = usage_problem(app, argc, argv, o_poll, o_topics)) {
      throw CLI::ArgumentMismatch(std::move(*problem));
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version report success; CLI11's own failure codes (100 and
    // up) all mean a usage error here.
    const int code = app.exit(e, out, err);
    return CliExit{code == 0 ? 0 : kUsageError};
  }

  CliArgs args;
  auto take = [](const CLI::Option* o, std::string& v) {
    return o->count() ? std::optional<std::string>(std::move(v)) : std::nullopt;
  };
  args.config_path = take(o_config, config_path);
  args.talvik = take(o_talvik, talvik);
  args.fluvio = take(o_fluvio, fluvio);
  args.topics = std::move(topics);
  if (o_poll->count()) args.poll_interval = parse_poll_interval(poll_interval);
  args.serial = take(o_serial, serial);
  return args;
}

brisk_core::OverrideMap cli_overrides(const CliArgs& args) {
  brisk_core::OverrideMap map;
  if (args.talvik) map.emplace("TALVIK_ADDR", *args.talvik);
  if (args.fluvio) map.emplace("FLUVIO_ADDR", *args.fluvio);
  if (!args.topics.empty()) {
    std::string joined = args.topics.front();
    for (size_t i = 1; i < args.topics.size(); ++i) joined += "," + args.topics[i];
    map.emplace("FLUVIO_TOPIC_NAMES", std::move(joined));
  }
  if (args.poll_interval) map.emplace("POLL_INTERVAL", std::to_string(*args.poll_interval));
  if (args.serial) map.emplace("SERIAL_NUMBER", *args.serial);
  return map;
}

}  // namespace brisk_daemon
