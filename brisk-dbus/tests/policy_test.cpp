// The shipped system-bus policy (data/org.veridane.Claiming.conf) on a
// dbus-daemon configured like the system bus: only root owns the name; root
// and the members of brisk-claim may call; other users are refused by the
// bus. Callers of other uids run through setpriv. dbus-daemon looks the
// group and the users up by name (NSS), so it runs in a mount namespace whose
// /etc/passwd and /etc/group hold the test users. Needs root.
#include <unistd.h>

#include "bus_fixture.hpp"

namespace brisk_dbus::test {
namespace {

std::string slurp(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bus like the system bus (its default policy, shared with the sandbox's
// system bus) with the shipped policy.
std::string system_bus_config() {
  return "  <type>system</type>\n"
         "  <user>messagebus</user>\n"
         "  <include>" BRISK_SOURCE_DIR
         "/testing/sandbox/system-bus-policy.conf</include>\n"
         "  <include>" BRISK_SOURCE_DIR "/data/org.veridane.Claiming.conf</include>\n";
}

// Binds the two files over the system's account files in the new mount
// namespace, then runs the rest of its arguments.
constexpr const char* kBindAccounts =
    "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
    "shift 2 && exec \"$@\"";

// Test users: 64101 has brisk-claim as its primary group, 64103 is listed as
// a member of it, 64102 is outside it and 64199 has no entry at all. The bus
// resolves the policy's group name when it loads its configuration.
constexpr const char* kUsers =
    "briskclaim:x:64101:64101::/nonexistent:/usr/sbin/nologin\n"
    "briskother:x:64102:64102::/nonexistent:/usr/sbin/nologin\n"
    "briskmember:x:64103:64103::/nonexistent:/usr/sbin/nologin\n";
constexpr const char* kGroups =
    "brisk-claim:x:64101:briskmember\n"
    "briskother:x:64102:\n"
    "briskmember:x:64103:\n";

// Runs the caller as that uid and gid, with the given supplementary groups
// (none by default).
std::vector<std::string> as_user(int uid, int gid, const std::string& groups = "") {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? std::string("--clear-groups") : "--groups=" + groups};
}

class PolicyOnSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (setpriv and a mount namespace)";
    dir.emplace();
    dir->write("passwd", slurp("/etc/passwd") + kUsers);
    dir->write("group", slurp("/etc/group") + kGroups);
    bus.emplace(
        *dir, system_bus_config(),
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 kBindAccounts, "sh", dir->file("passwd"), dir->file("group")});
    ::setenv(kBusAddressVariable, bus->address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kBusAddressVariable); }

  CommandResult call_as(std::vector<std::string> user, const std::string& challenge) {
    return busctl_call(bus->address(), {kInterface, "UpdateChallenge", "s", challenge},
                       std::move(user));
  }

  std::shared_ptr<platform::log::CaptureSink> sink = platform::log::CaptureSink::install();
  std::optional<TempDir> dir;
  std::optional<PrivateBus> bus;
};

TEST_F(PolicyOnSystemBus, OnlyRootAndTheClaimGroupMayCall) {
  ServiceRun service;
  ASSERT_TRUE(wait_for_message(*sink, Level::Info, "DBus service started successfully"))
      << bus->log();
  // dbus-daemon goes by the caller's own credentials (its gid and
  // supplementary groups as the kernel reports them), as a program started
  // with the group, or by a member through initgroups, has them.
  struct Case {
    const char* who;
    std::vector<std::string> prefix;
    bool allowed;
    const char* refusal;  // part of the error text when refused
  };
  const Case cases[] = {
      {"root", {}, true, ""},
      {"gid brisk-claim", as_user(64101, 64101), true, ""},
      {"member with brisk-claim among its groups", as_user(64103, 64103, "64101"), true, ""},
      {"member running without the group", as_user(64103, 64103), false, "Access denied"},
      {"user outside the group", as_user(64102, 64102), false, "Access denied"},
      // The bus does not even keep the connection of a uid without an account.
      {"uid without an account", as_user(64199, 64199), false, "Call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string challenge = std::string("from ") + c.who;
    auto r = call_as(c.prefix, challenge);
    if (c.allowed) {
      EXPECT_TRUE(r.status.success()) << r.err;
      EXPECT_EQ(r.out, "{\"type\":\"s\",\"data\":[\"New Code Challenge String is: " + challenge +
                           "\"]}\n");
      EXPECT_EQ(service.next_challenge(), challenge);
    } else {
      EXPECT_FALSE(r.status.success()) << r.out;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(service.next_challenge(), std::nullopt);
    }
  }
}

TEST_F(PolicyOnSystemBus, OnlyRootMayOwnTheName) {
  // Before the service runs: a member of the claim group cannot take the name.
  std::vector<std::string> take = as_user(64101, 64101);
  for (const char* a :
       {"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.RequestName", "string:org.veridane.Claiming", "uint32:4"}) {
    take.push_back(a);
  }
  take.insert(take.begin() + 5, "--bus=" + bus->address());
  auto r = run(take);
  EXPECT_FALSE(r.status.success()) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error org.freedesktop.DBus.Error.AccessDenied:")) << r.err;

  // Root (the daemon) can.
  ServiceRun service;
  ASSERT_TRUE(wait_for_message(*sink, Level::Info, "DBus service started successfully"))
      << bus->log();
}

}  // namespace
}  // namespace brisk_dbus::test
