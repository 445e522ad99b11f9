// The claiming service against a real dbus-daemon of its own, called by the
// standard clients busctl, gdbus and dbus-send.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "bus_address.hpp"
#include "bus_fixture.hpp"

namespace brisk_dbus::test {
namespace {

using nlohmann::json;

// Repeats the wording of update_challenge_call(), so a change to the reply there has to be made
// here too.
std::string reply_text(const std::string& challenge) {
  return "New Code Challenge String is: " + challenge;
}

// The JSON busctl prints for a call that returned one string.
json string_reply(const std::string& s) { return json{{"type", "s"}, {"data", {s}}}; }

// Member order matters. The sink is installed before anything can log, and the bus needs the
// directory for its socket. Destruction runs backwards: the service stops while its bus is still
// up, then the daemon ends, then its directory is removed.
class ServiceOnBus : public ::testing::Test {
 protected:
  // The service reads the address from the environment at the start of each attempt, so it has to
  // be set before start_service().
  void SetUp() override { ::setenv(kBusAddressVariable, bus.address().c_str(), 1); }
  void TearDown() override { ::unsetenv(kBusAddressVariable); }

  void start_service() {
    service.emplace();
    // The success line is logged only after BusConnection::start() has succeeded, so a client
    // started after this wait does not race the service for its name.
    ASSERT_TRUE(wait_for_message(*sink, Level::Info, "DBus service started successfully"));
  }

  std::shared_ptr<platform::log::CaptureSink> sink = platform::log::CaptureSink::install();
  TempDir dir;
  PrivateBus bus{dir, kOpenPolicy};
  std::optional<ServiceRun> service;
};

TEST_F(ServiceOnBus, EachCallForwardsItsChallengeLogsItAndReplies) {
  start_service();
  // Calls one after another, from both clients, the empty text included:
  // each is on the outbox, in order, by the time its reply arrives.
  struct Case {
    const char* client;
    std::string challenge;
  };
  // The two clients print replies differently, busctl as JSON and gdbus as GVariant text, so each
  // has its own comparison below.
  const Case cases[] = {{"busctl", "A1B2"}, {"gdbus", "C3 D4"}, {"busctl", ""}, {"gdbus", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " '" + c.challenge + "'");
    if (std::string(c.client) == "busctl") {
      auto r = busctl_call(bus.address(), {kInterface, "UpdateChallenge", "s", c.challenge});
      ASSERT_TRUE(r.status.success()) << r.err;
      EXPECT_EQ(json::parse(r.out), string_reply(reply_text(c.challenge)));
    } else {
      // gdbus reads its arguments as GVariant text. The JSON dump puts the challenge in double
      // quotes, so C3 D4 arrives as one string, space included.
      auto r = gdbus_call(bus.address(), std::string(kInterface) + ".UpdateChallenge",
                          {json(c.challenge).dump()});
      ASSERT_TRUE(r.status.success()) << r.err;
      // The reply is a tuple of one string, which GVariant text writes with a trailing comma
      // before the closing bracket.
      EXPECT_EQ(r.out, "('" + reply_text(c.challenge) + "',)\n");
    }
    // No wait is needed: update_challenge_call() puts the event on the outbox before it returns
    // the reply text, so a client that has its reply implies a queued event.
    EXPECT_EQ(service->next_challenge(), c.challenge);
    // A second read finds nothing, which shows that the call queued one event and not two.
    EXPECT_EQ(service->next_challenge(), std::nullopt);
  }
  std::vector<std::string> updates;
  for (const auto& r : dbus_records(*sink)) {
    if (r.message.starts_with("Code challenge updated to: ")) {
      EXPECT_EQ(r.level, Level::Info);
      updates.push_back(r.message);
    }
  }
  // Comparing the whole list checks the order and also that no call was logged twice.
  EXPECT_EQ(updates, (std::vector<std::string>{
                         "Code challenge updated to: A1B2", "Code challenge updated to: C3 D4",
                         "Code challenge updated to: ", "Code challenge updated to: "}));
}

TEST_F(ServiceOnBus, RefusedCallsGetTheLibraryErrorsAndProduceNoEvent) {
  start_service();
  const std::string dest = std::string("--dest=") + kBusName;
  // The first string is interface and member joined by a dot, the rest are typed arguments; the
  // trace below therefore counts size() - 1, so the first row reads as 2 args.
  struct Case {
    std::vector<std::string> call;  // dbus-send arguments after the object path
    std::string error;
  };
  // The rows cover too many arguments, a wrong type, no argument, and a method that does not
  // exist. The first three fail on the signature, the last on the name.
  const Case cases[] = {
      {{std::string(kInterface) + ".UpdateChallenge", "string:a", "string:b"},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {{std::string(kInterface) + ".UpdateChallenge", "int32:7"},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {{std::string(kInterface) + ".UpdateChallenge"}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {{std::string(kInterface) + ".ResetChallenge", "string:a"},
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call[0] + " " + std::to_string(c.call.size() - 1) + " args");
    std::vector<std::string> argv = {"dbus-send", "--bus=" + bus.address(), "--print-reply", dest,
                                     kObjectPath};
    argv.insert(argv.end(), c.call.begin(), c.call.end());
    auto r = run(argv);
    EXPECT_FALSE(r.status.success());
    // dbus-send writes the error name and a colon to its standard error. Matching the colon as
    // well keeps a longer error name with the same beginning from passing.
    EXPECT_TRUE(r.err.starts_with("Error " + c.error + ":")) << r.err;
    EXPECT_EQ(service->next_challenge(), std::nullopt);
  }
  // Checked once after all the rows: a refused call must not reach the handler, which would have
  // logged its text.
  for (const auto& r : dbus_records(*sink)) {
    EXPECT_FALSE(r.message.starts_with("Code challenge updated")) << r.message;
  }
}

TEST_F(ServiceOnBus, IntrospectionHoldsTheInterfaceElementAndParses) {
  start_service();
  auto r = busctl_call(bus.address(), {"org.freedesktop.DBus.Introspectable", "Introspect"});
  ASSERT_TRUE(r.status.success()) << r.err;
  auto reply = json::parse(r.out);
  ASSERT_EQ(reply["type"], "s");
  const std::string xml = reply["data"][0];
  // The leading newline pins the element to the start of a line, so its indent must be exactly two
  // spaces. This is the output of claiming_interface_xml(2), compared byte for byte.
  const std::string element =
      "\n"
      "  <interface name=\"org.veridane.Claiming1\">\n"
      "    <method name=\"UpdateChallenge\">\n"
      "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n";
  EXPECT_NE(xml.find(element), std::string::npos) << xml;
  EXPECT_TRUE(xml.starts_with("<!DOCTYPE node")) << xml;
  EXPECT_TRUE(xml.ends_with("</node>\n")) << xml;

  // gdbus parses the document and finds the method and the standard interfaces in it.
  auto parsed = run({"gdbus", "introspect", "--address", bus.address(), "--dest", kBusName,
                     "--object-path", kObjectPath});
  ASSERT_TRUE(parsed.status.success()) << parsed.err;
  // The two spaces after "in" are gdbus aligning it with "out". The name arg_1 is made up by
  // gdbus, because the XML gives the out argument no name.
  for (const char* part :
       {"interface org.veridane.Claiming1", "UpdateChallenge(in  s name,", "out s arg_1);",
        "interface org.freedesktop.DBus.Peer", "interface org.freedesktop.DBus.Properties"}) {
    EXPECT_NE(parsed.out.find(part), std::string::npos) << part << "\n" << parsed.out;
  }
}

TEST_F(ServiceOnBus, PeerAndPropertiesAreAnswered) {
  start_service();
  auto ping = busctl_call(bus.address(), {"org.freedesktop.DBus.Peer", "Ping"});
  EXPECT_TRUE(ping.status.success()) << ping.err;
  auto id = busctl_call(bus.address(), {"org.freedesktop.DBus.Peer", "GetMachineId"});
  EXPECT_TRUE(id.status.success()) << id.err;

  auto all =
      busctl_call(bus.address(), {"org.freedesktop.DBus.Properties", "GetAll", "s", kInterface});
  ASSERT_TRUE(all.status.success()) << all.err;
  // The reply is one empty dictionary: code_challenge is a field of the C++ object but is not
  // offered as a property on the bus.
  EXPECT_EQ(json::parse(all.out), (json{{"type", "a{sv}"}, {"data", {json::object()}}}));

  // Reading or writing any property fails.
  auto get = gdbus_call(bus.address(), "org.freedesktop.DBus.Properties.Get",
                        {kInterface, "code_challenge"});
  EXPECT_FALSE(get.status.success());
  EXPECT_NE(get.err.find("org.freedesktop.DBus.Error.UnknownProperty"), std::string::npos)
      << get.err;
  // Set takes a variant, and the angle brackets are how GVariant text writes one. A bare string
  // would test the argument type and not the unknown property.
  auto set = gdbus_call(bus.address(), "org.freedesktop.DBus.Properties.Set",
                        {kInterface, "code_challenge", "<'x'>"});
  EXPECT_FALSE(set.status.success());
  EXPECT_NE(set.err.find("org.freedesktop.DBus.Error.UnknownProperty"), std::string::npos)
      << set.err;
}

TEST_F(ServiceOnBus, CallWithoutOutboxReceiverGetsAnErrorAndLogsNothing) {
  start_service();
  // With the receiver gone the blocking send returns an error instead of waiting, so the caller
  // gets an answer. next_challenge() must not be used after this, since it reads through the
  // dropped receiver.
  service->drop_receiver();
  auto r = gdbus_call(bus.address(), std::string(kInterface) + ".UpdateChallenge", {"'A1B2'"});
  EXPECT_FALSE(r.status.success());
  EXPECT_NE(r.err.find("org.veridane.Claiming1.Error.OutboxClosed"), std::string::npos) << r.err;
  // The service goes on answering.
  auto ping = busctl_call(bus.address(), {"org.freedesktop.DBus.Peer", "Ping"});
  EXPECT_TRUE(ping.status.success()) << ping.err;
  // The handler returns OutboxClosed before it stores or logs the text, so no update line may
  // appear.
  for (const auto& rec : dbus_records(*sink)) {
    EXPECT_FALSE(rec.message.starts_with("Code challenge updated")) << rec.message;
  }
}

TEST_F(ServiceOnBus, NameIsNeitherTakenOverNorReplaced) {
  start_service();
  // A second instance of the service fails to start and retries.
  ServiceRun second({.backoff_wait_scale = 1000});
  // The scale of 1000 turns the first delay of at least 2 seconds into more than half an hour, so
  // the second instance makes one attempt and then stays in its back-off for the rest of the test.
  ASSERT_TRUE(wait_for_message(*sink, Level::Error,
                               "Failed to start DBus service: cannot request the name "
                               "org.veridane.Claiming: it is owned by another connection"));
  // Another connection asking to replace the owner is queued-refused
  // (DBUS_REQUEST_NAME_REPLY_EXISTS = 3): the service did not allow replacement.
  auto take = gdbus_call(bus.address(), "org.freedesktop.DBus.RequestName", {kBusName, "6"},
                         "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // The flags value 6 is 2 (replace the existing owner) plus 4 (do not queue). Without the 4 the
  // daemon would put the caller in the queue and answer with a different code.
  ASSERT_TRUE(take.status.success()) << take.err;
  EXPECT_EQ(take.out, "(uint32 3,)\n");
  // The first service still answers.
  auto r = busctl_call(bus.address(), {kInterface, "UpdateChallenge", "s", "A1B2"});
  ASSERT_TRUE(r.status.success()) << r.err;
  // Each ServiceRun has its own outbox, so finding the event here shows that the first instance
  // handled the call.
  EXPECT_EQ(service->next_challenge(), "A1B2");
  second.stop();
  // This line belongs to the exit from the retry loop. The first service is still running, so it
  // can only come from the second.
  EXPECT_TRUE(sink->contains(Level::Info, "Cancellation token received, exiting DBus loop."));
}

TEST_F(ServiceOnBus, ShutdownClosesTheConnectionAndReleasesTheName) {
  start_service();
  service->stop();
  auto lines = dbus_records(*sink);
  // stop() has joined the service thread, so the records are complete. The size check comes first
  // because the indexes below count back from the end and would wrap on a shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].message, "DBus service started successfully");
  EXPECT_EQ(lines[lines.size() - 2].message,
            "Cancellation token received in DBus service. Exiting.");
  EXPECT_EQ(lines[lines.size() - 1].message, "DBus service shutdown complete.");
  // The question goes to the daemon itself, under its own name and path, because the service can
  // no longer answer.
  auto owner = gdbus_call(bus.address(), "org.freedesktop.DBus.NameHasOwner", {kBusName},
                          "org.freedesktop.DBus", "/org/freedesktop/DBus");
  ASSERT_TRUE(owner.status.success()) << owner.err;
  EXPECT_EQ(owner.out, "(false,)\n");
}

TEST_F(ServiceOnBus, ShutdownAfterTheBusWentAwayStillCompletes) {
  start_service();
  // Ending the daemon early is fine for the fixture: PrivateBus::stop() clears its pid, so the
  // destructor does not signal or wait a second time.
  bus.stop();
  // A lost bus is not noticed while serving; shutting down must not hang on it.
  service->stop();
  auto lines = dbus_records(*sink);
  // Only the last two records are compared, which leaves room for others between the start and the
  // shutdown.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].message,
            "Cancellation token received in DBus service. Exiting.");
  EXPECT_EQ(lines[lines.size() - 1].message, "DBus service shutdown complete.");
}

// Parses "Next connection attempt to dbus (number N) in S seconds...".
std::optional<std::pair<unsigned, double>> parse_warn(const std::string& message) {
  static const std::regex re(
      R"(Next connection attempt to dbus \(number (\d+)\) in ([0-9.]+) seconds\.\.\.)");
  std::smatch m;
  // regex_match needs the whole message to fit, so other log lines give nullopt and can be passed
  // in freely. A message with number 3 and 8.25 seconds gives the pair {3, 8.25}.
  if (!std::regex_match(message, m, re)) return std::nullopt;
  return std::pair{unsigned(std::stoul(m[1])), std::stod(m[2])};
}

TEST(ServiceWithoutBus, RetriesWithGrowingDelaysAndStartsOnceTheBusAppears) {
  auto sink = platform::log::CaptureSink::install();
  TempDir dir;
  // Has to be the same path PrivateBus builds from this directory, since the service starts
  // looking for the socket before the bus exists.
  const std::string address = "unix:path=" + dir.file("bus.sock");
  ::setenv(kBusAddressVariable, address.c_str(), 1);
  // Waits of a hundredth of the delays: 20 ms, 40 ms, ...
  ServiceRun service({.backoff_wait_scale = 0.01});
  // The third warning means that three attempts have failed and three delays have been announced,
  // enough for the range checks below.
  ASSERT_TRUE(wait_for_log(*sink, [](const CapturedRecord& r) {
    auto w = parse_warn(r.message);
    return w && w->first == 3;
  }));
  // Optional, so that the daemon can be started at this point and not where the variable is
  // declared.
  std::optional<PrivateBus> bus;
  bus.emplace(dir, kOpenPolicy);
  ASSERT_TRUE(wait_for_message(*sink, Level::Info, "DBus service started successfully"));
  auto r = busctl_call(bus->address(), {kInterface, "UpdateChallenge", "s", "A1B2"});
  ASSERT_TRUE(r.status.success()) << r.err;
  service.stop();
  ::unsetenv(kBusAddressVariable);

  auto lines = dbus_records(*sink);
  const std::string failure =
      "Failed to start DBus service: cannot connect to the bus at " + address;
  ASSERT_GE(lines.size(), 4u);
  // Before the bus exists its socket is missing; an attempt racing its start
  // may find the socket not listening yet.
  EXPECT_EQ(lines[0].message, failure + ": No such file or directory (os error 2)");
  // Failure and warning alternate, the numbers count up from 1 and the
  // delays follow the back-off: 2-2.5 s, then 4-5.5 s, then 8-11.5 s.
  const double lo[] = {2.0, 4.0, 8.0}, hi[] = {2.5, 5.5, 11.5};
  std::size_t i = 0;
  unsigned number = 0;
  // Each round takes a failure and its warning. After three rounds i is 6, and lines[6] is either
  // the success line, which ends the loop, or one more failure from an attempt made while the
  // daemon was starting.
  for (; i + 1 < lines.size() && lines[i].level == Level::Error; i += 2) {
    EXPECT_TRUE(lines[i].message.starts_with(failure + ": ")) << lines[i].message;
    auto w = parse_warn(lines[i + 1].message);
    ASSERT_TRUE(w) << lines[i + 1].message;
    EXPECT_EQ(lines[i + 1].level, Level::Warn);
    EXPECT_EQ(w->first, ++number);
    // Attempts past the third depend on how fast the daemon starts, so only their numbering is
    // checked.
    if (number <= 3) {
      EXPECT_GE(w->second, lo[number - 1]);
      EXPECT_LE(w->second, hi[number - 1]);
    }
  }
  EXPECT_GE(number, 3u);
  // Guards the read below: if the loop used up all the records, the success line is missing.
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i].message, "DBus service started successfully");
}

TEST(ServiceWithoutBus, CancellationEndsTheBackOffWaitAtOnce) {
  auto sink = platform::log::CaptureSink::install();
  TempDir dir;
  ::setenv(kBusAddressVariable, ("unix:path=" + dir.file("bus.sock")).c_str(), 1);
  {
    // A wait of about an hour: the task only ends in time if cancellation cuts it short.
    ServiceRun service({.backoff_wait_scale = 1500});
    // Waiting for the warning makes sure that the attempt is over, so the cancellation meets the
    // back-off and not a connection attempt.
    ASSERT_TRUE(wait_for_log(*sink, [](const CapturedRecord& r) {
      return r.level == Level::Warn && parse_warn(r.message);
    }));
    service.stop();
  }
  ::unsetenv(kBusAddressVariable);
  auto lines = dbus_records(*sink);
  // Exactly three records, the failure, the warning and the exit line: cancellation during the
  // wait leaves the loop without a further attempt.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].level, Level::Info);
  EXPECT_EQ(lines[2].message, "Cancellation token received, exiting DBus loop.");
}

// A cancellation that comes while an attempt is under way is seen when the
// attempt ends: a started service shuts down at once, a failed one ends
// without a back-off.
TEST(ServiceCancelledFirst, TheAttemptIsMadeAndTheTaskEnds) {
  // The two rounds take the two ways out of dbus_service_task(): through shutdown after a
  // successful start, and through the break after a failed one.
  for (bool bus_up : {true, false}) {
    SCOPED_TRACE(bus_up ? "bus up" : "no bus");
    auto sink = platform::log::CaptureSink::install();
    TempDir dir;
    std::optional<PrivateBus> bus;
    if (bus_up) bus.emplace(dir, kOpenPolicy);
    ::setenv(kBusAddressVariable, ("unix:path=" + dir.file("bus.sock")).c_str(), 1);
    ServiceRun service({.backoff_wait_scale = 1500}, /*cancelled=*/true);
    // Joins the thread before the variable is unset, so the service is not reading the environment
    // while it changes.
    service.stop();
    ::unsetenv(kBusAddressVariable);
    std::vector<std::string> messages;
    for (const auto& r : dbus_records(*sink)) messages.push_back(r.message);
    if (bus_up) {
      // The start does not look at the token, so it succeeds first; the wait that follows then
      // returns at once because the flag is already set.
      EXPECT_EQ(messages,
                (std::vector<std::string>{"DBus service started successfully",
                                          "Cancellation token received in DBus service. Exiting.",
                                          "DBus service shutdown complete."}));
    } else {
      // Two messages and no warning: the token is checked after the failure and before the next
      // delay is worked out.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_TRUE(messages[0].starts_with("Failed to start DBus service: ")) << messages[0];
      EXPECT_EQ(messages[1], "Cancellation token received, exiting DBus loop.");
    }
  }
}

TEST(ServiceWithoutBus, AddressThatDoesNotParseFailsEveryAttempt) {
  auto sink = platform::log::CaptureSink::install();
  ::setenv(kBusAddressVariable, "not a bus address", 1);
  {
    ServiceRun service({.backoff_wait_scale = 0.01});
    // Waiting for the second warning shows that an address which cannot be parsed is retried like
    // a missing socket. The ServiceRun destructor then stops the task at the end of the block.
    ASSERT_TRUE(wait_for_log(*sink, [](const CapturedRecord& r) {
      auto w = parse_warn(r.message);
      return w && w->first == 2;
    }));
  }
  ::unsetenv(kBusAddressVariable);
  auto lines = dbus_records(*sink);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with(
      "Failed to start DBus service: cannot connect to the bus at not a bus address: "))
      << lines[0].message;
}

// Needs no bus: it calls system_bus_address() directly.
TEST(BusAddress, ComesFromTheEnvironmentWhenItIsText) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // A value that is not valid UTF-8 is dropped as a whole in favour of the default path, not
  // repaired or cut. The row with a valid two-byte character shows that text beyond ASCII is kept.
  const Case cases[] = {
      {nullptr, "unix:path=/var/run/dbus/system_bus_socket"},
      {"unix:path=/tmp/x", "unix:path=/tmp/x"},
      {"unix:path=/tmp/caf\xc3\xa9", "unix:path=/tmp/caf\xc3\xa9"},
      {"unix:path=/tmp/\xff", "unix:path=/var/run/dbus/system_bus_socket"},          // not UTF-8
      {"unix:path=/tmp/\xc0\xaf", "unix:path=/var/run/dbus/system_bus_socket"},      // overlong
      {"unix:path=/tmp/\xed\xa0\x80", "unix:path=/var/run/dbus/system_bus_socket"},  // surrogate
      {"", ""},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(kBusAddressVariable, c.value, 1);
    } else {
      ::unsetenv(kBusAddressVariable);
    }
    // The function reads the environment on every call, which is what lets one process go through
    // all the rows.
    EXPECT_EQ(system_bus_address(), c.expected);
  }
  ::unsetenv(kBusAddressVariable);
}

}  // namespace
}  // namespace brisk_dbus::test
