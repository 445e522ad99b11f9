// Shared helpers of the whole-daemon tests. Each test program runs inside its
// own sandbox (see testing/sandbox); SANDBOX_OR_SKIP() skips a test when it
// does not (not root, no namespaces).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "sandbox/sandbox.hpp"

#define SANDBOX_OR_SKIP()                                                    \
  do {                                                                       \
    if (auto why = ::testbed::sandbox::unavailable_reason(); !why.empty()) { \
      GTEST_SKIP() << "no sandbox: " << why;                                 \
    }                                                                        \
  } while (0)

namespace e2e {

// A file of the build tree, by its path below the build directory.
inline std::string build_path(const std::string& relative) {
  const char* dir = std::getenv("BRISK_BUILD_DIR");
  return std::string(dir ? dir : BRISK_BUILD_DIR) + "/" + relative;
}

// A file of the source tree, by its path below the repository's root.
inline std::string source_path(const std::string& relative) {
  const char* dir = std::getenv("BRISK_SOURCE_DIR");
  return std::string(dir ? dir : BRISK_SOURCE_DIR) + "/" + relative;
}

inline bool is_executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

inline std::string daemon_path() { return build_path("brisk-daemon/brisk-daemon"); }

}  // namespace e2e
