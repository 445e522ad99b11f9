// The installed files: installed into a staging directory the way a package
// is built, with the prefix given at install time, every file lands where the
// program that reads it looks for that prefix (systemd, dbus-daemon,
// systemd-sysusers), the unit names the installed daemon and its pid file,
// and systemd accepts the unit and rates its sandbox OK.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "brisk_daemon/daemon.hpp"

namespace fs = std::filesystem;

namespace {

struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

Output shell(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
  int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unit's settings, key by key (the last one of a key wins, as in systemd).
std::map<std::string, std::string> settings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/install-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    stage_ = tmpl;
  }
  void TearDown() override { fs::remove_all(stage_); }

  // Installs into a staging directory of its own with `prefix` (none: the
  // configured one); returns that directory.
  fs::path install(const std::string& name, const std::string& prefix) {
    fs::path dest = stage_ / name;
    std::string command = "DESTDIR=" + quoted(dest.string()) + " " + quoted(BRISK_CMAKE_COMMAND) +
                          " --install " + quoted(BRISK_BUILD_DIR);
    if (!prefix.empty()) command += " --prefix " + quoted(prefix);
    auto out = shell(command);
    EXPECT_EQ(out.status, 0) << out.text;
    return dest;
  }

  // The installed paths of every file under `dest`.
  static std::set<std::string> files(const fs::path& dest) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), dest).string());
    }
    return out;
  }

  fs::path stage_;
};

struct PrefixCase {
  const char* prefix;
  std::set<std::string> files;
};

TEST_F(Install, EveryPathFollowsThePrefixGivenAtInstallTime) {
  const PrefixCase cases[] = {
      {"/usr",
       {"/usr/sbin/brisk-daemon", "/usr/lib/systemd/system/brisk-daemon.service",
        "/usr/share/dbus-1/system.d/org.veridane.Claiming.conf",
        "/usr/lib/sysusers.d/brisk-daemon.conf", "/usr/share/doc/brisk/Settings.toml.example"}},
      {"/usr/local",
       {"/usr/local/sbin/brisk-daemon", "/usr/local/lib/systemd/system/brisk-daemon.service",
        "/etc/dbus-1/system.d/org.veridane.Claiming.conf",
        "/usr/local/lib/sysusers.d/brisk-daemon.conf",
        "/usr/local/share/doc/brisk/Settings.toml.example"}},
      // A trailing slash is the same prefix.
      {"/opt/brisk/",
       {"/opt/brisk/sbin/brisk-daemon", "/etc/systemd/system/brisk-daemon.service",
        "/etc/dbus-1/system.d/org.veridane.Claiming.conf", "/etc/sysusers.d/brisk-daemon.conf",
        "/opt/brisk/share/doc/brisk/Settings.toml.example"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const fs::path dest = install("p" + std::to_string(n++), c.prefix);
    EXPECT_EQ(files(dest), c.files);

    std::string program, unit;
    for (const auto& f : c.files) {
      if (f.ends_with("/brisk-daemon")) program = f;
      if (f.ends_with(".service")) unit = f;
    }
    auto s = settings(slurp(dest.string() + unit));
    EXPECT_EQ(s["ExecStart"], program + " -c /etc/brisk/Settings.toml");
    EXPECT_EQ(s["Type"], "forking");
    EXPECT_EQ(s["PIDFile"], brisk_daemon::DaemonizeSettings{}.pid_file);
    EXPECT_EQ(s["LogRateLimitIntervalSec"], "0");
  }

  // The unit directories chosen are systemd's own.
  auto paths = shell("systemd-analyze unit-paths");
  if (paths.status != 0) GTEST_SKIP() << "no systemd-analyze: " << paths.text;
  for (const char* dir :
       {"/usr/lib/systemd/system", "/usr/local/lib/systemd/system", "/etc/systemd/system"}) {
    EXPECT_NE(("\n" + paths.text).find("\n" + std::string(dir) + "\n"), std::string::npos)
        << dir << " is not one of\n"
        << paths.text;
  }
}

// systemd-sysusers reads the shipped entry and creates the group the bus
// policy names.
TEST_F(Install, SysusersEntryCreatesTheClaimingGroup) {
  if (shell("command -v systemd-sysusers").status != 0) GTEST_SKIP() << "no systemd-sysusers";
  const fs::path dest = install("root", "/usr");
  fs::create_directory(dest / "etc");  // where it keeps /etc/group
  auto out = shell("systemd-sysusers --root=" + quoted(dest.string()) + " " +
                   quoted((dest / "usr/lib/sysusers.d/brisk-daemon.conf").string()));
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_THAT(slurp(dest / "etc/group"), ::testing::ContainsRegex("(^|\n)brisk-claim:x:[0-9]+:"));
}

// systemd-analyze verify checks every setting and that the program exists:
// it runs on a copy whose program is the staged one. The sandbox must rate
// OK: an exposure of 2.5 or less.
TEST_F(Install, SystemdAcceptsTheUnitAndRatesItsSandboxOk) {
  if (shell("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze";
  const fs::path dest = install("verify", "/usr");
  std::string text = slurp(dest / "usr/lib/systemd/system/brisk-daemon.service");
  const std::string exec = "ExecStart=/usr/sbin/brisk-daemon";
  auto at = text.find(exec);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, exec.size(), "ExecStart=" + (dest / "usr/sbin/brisk-daemon").string());
  fs::create_directory(stage_ / "unit");
  const fs::path copy = stage_ / "unit" / "brisk-daemon.service";
  std::ofstream(copy) << text;

  auto verify = shell("systemd-analyze verify " + quoted(copy.string()));
  EXPECT_EQ(verify.status, 0) << verify.text;
  EXPECT_EQ(verify.text, "") << "systemd warns about the unit";

  // --threshold counts on a scale of 0 to 100: 25 is the "2.5" shown.
  auto security =
      shell("systemd-analyze security --offline=yes --threshold=25 " + quoted(copy.string()));
  EXPECT_EQ(security.status, 0) << security.text;
  EXPECT_THAT(security.text,
              ::testing::ContainsRegex("Overall exposure level for brisk-daemon.service: "
                                       "(0\\.[0-9]|1\\.[0-9]|2\\.[0-5]) OK"))
      << security.text;
}

}  // namespace
