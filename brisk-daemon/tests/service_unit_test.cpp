// The installed systemd unit: installed into a staging directory the way a
// package is built, it names the installed daemon and the daemon's pid file,
// lands where systemd looks for units, and systemd itself accepts it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service-unit-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    stage_ = tmpl;
    auto install = shell("DESTDIR=" + quoted(stage_.string()) + " " + quoted(BRISK_CMAKE_COMMAND) +
                         " --install " + quoted(BRISK_BUILD_DIR));
    ASSERT_EQ(install.status, 0) << install.text;
    for (const auto& e : fs::recursive_directory_iterator(stage_)) {
      if (e.path().filename() == "brisk-daemon.service") units_.push_back(e.path());
      if (e.path().filename() == "brisk-daemon") programs_.push_back(e.path());
    }
  }
  void TearDown() override { fs::remove_all(stage_); }

  // The path a staged file has once installed.
  std::string installed(const fs::path& staged) const {
    return "/" + fs::relative(staged, stage_).string();
  }

  fs::path stage_;
  std::vector<fs::path> units_, programs_;
};

TEST_F(ServiceUnit, NamesTheInstalledDaemonAndItsPidFile) {
  ASSERT_EQ(units_.size(), 1u);
  ASSERT_EQ(programs_.size(), 1u);
  std::ifstream in(units_[0]);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto s = settings(text);
  const std::string exec = s["ExecStart"];
  EXPECT_EQ(exec.substr(0, exec.find(' ')), installed(programs_[0])) << exec;
  EXPECT_EQ(s["Type"], "forking");
  EXPECT_EQ(s["PIDFile"], brisk_daemon::DaemonizeSettings{}.pid_file);
  EXPECT_EQ(s["LogRateLimitIntervalSec"], "0");

  // Among systemd's own unit directories.
  auto paths = shell("systemd-analyze unit-paths");
  if (paths.status != 0) GTEST_SKIP() << "no systemd-analyze: " << paths.text;
  const std::string dir = installed(units_[0].parent_path());
  EXPECT_NE(("\n" + paths.text).find("\n" + dir + "\n"), std::string::npos)
      << dir << " is not one of\n"
      << paths.text;
}

// systemd-analyze verify checks every setting and that the program exists:
// it runs on a copy whose program is the staged one.
TEST_F(ServiceUnit, SystemdAcceptsIt) {
  ASSERT_EQ(units_.size(), 1u);
  ASSERT_EQ(programs_.size(), 1u);
  if (shell("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze";
  std::ifstream in(units_[0]);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string exec = "ExecStart=" + installed(programs_[0]);
  auto at = text.find(exec);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, exec.size(), "ExecStart=" + programs_[0].string());
  fs::create_directory(stage_ / "verify");
  const fs::path copy = stage_ / "verify" / "brisk-daemon.service";
  std::ofstream(copy) << text;
  auto verify = shell("systemd-analyze verify " + quoted(copy.string()));
  EXPECT_EQ(verify.status, 0) << verify.text;
  EXPECT_EQ(verify.text, "") << "systemd warns about the unit";
}

}  // namespace
