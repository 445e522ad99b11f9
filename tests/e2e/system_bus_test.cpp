// The sandbox's system bus: on the standard socket (the claiming service's
// default address), with the system bus's default policy and the claiming
// service's shipped policy loaded.
#include <sys/stat.h>

#include "harness.hpp"

namespace sb = testbed::sandbox;

namespace {

// Asks the bus for the claiming name, as root or as another user.
sb::RunResult request_claiming_name(const std::vector<std::string>& as_user) {
  std::vector<std::string> argv = as_user;
  for (const char* a : {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                        "string:org.veridane.Claiming", "uint32:4"}) {
    argv.emplace_back(a);
  }
  return sb::run(argv);
}

TEST(SystemBus, ListensOnTheStandardSocket) {
  SANDBOX_OR_SKIP();
  struct stat st {};
  ASSERT_EQ(::stat(sb::kSystemBusSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The claiming service's default address reaches it too (/var/run is /run).
  auto r =
      sb::run({"busctl", "--address=unix:path=/var/run/dbus/system_bus_socket", "call",
               "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
  EXPECT_TRUE(r.status.success()) << r.err;
}

TEST(SystemBus, OnlyRootMayOwnTheClaimingName) {
  SANDBOX_OR_SKIP();
  auto nobody =
      request_claiming_name({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_FALSE(nobody.status.success()) << nobody.out;
  EXPECT_NE(nobody.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << nobody.err;
  auto root = request_claiming_name({});
  EXPECT_TRUE(root.status.success()) << root.err;
  EXPECT_NE(root.out.find("uint32 1"), std::string::npos) << root.out;  // primary owner
}

}  // namespace
