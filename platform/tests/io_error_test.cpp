/*
 * Pins the exact text that errors and debug helpers produce, and the kind given to each listed
 * errno value. An error made from errno shows its number in both forms, while a custom one
 * displays only its message and adds the kind in its debug form.
 */
#include "platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/debug.hpp"

using platform::IoError;
using platform::IoKind;

TEST(IoError, SystemErrorsShowTheirNumber) {
  auto e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, IoKind::NotFound);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(IoError, OwnErrorsShowTheirMessageAlone) {
  auto e = IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(e.display(), "stream did not contain valid UTF-8");
  EXPECT_EQ(e.debug(),
            "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

// Different codes may share a kind, as EACCES and EPERM do, and EIO and ENOSPC come out as
// Uncategorized.
TEST(IoError, ErrnoKinds) {
  const std::pair<int, IoKind> cases[] = {
      {ECONNREFUSED, IoKind::ConnectionRefused},
      {ECONNRESET, IoKind::ConnectionReset},
      {ECONNABORTED, IoKind::ConnectionAborted},
      {ENOTCONN, IoKind::NotConnected},
      {EADDRNOTAVAIL, IoKind::AddrNotAvailable},
      {ETIMEDOUT, IoKind::TimedOut},
      {EINTR, IoKind::Interrupted},
      {EPIPE, IoKind::BrokenPipe},
      {EWOULDBLOCK, IoKind::WouldBlock},
      {ENOENT, IoKind::NotFound},
      {EACCES, IoKind::PermissionDenied},
      {EPERM, IoKind::PermissionDenied},
      {EADDRINUSE, IoKind::AddrInUse},
      {EEXIST, IoKind::AlreadyExists},
      {EIO, IoKind::Uncategorized},
      {ENOSPC, IoKind::Uncategorized},
  };
  for (auto [code, kind] : cases) EXPECT_EQ(platform::kind_of_errno(code), kind) << code;
}

TEST(Debug, Forms) {
  using namespace platform;
  EXPECT_EQ(debug_str("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u{1}")");
  EXPECT_EQ(debug_opt_str(std::nullopt), "None");
  EXPECT_EQ(debug_opt_str(std::string("x")), "Some(\"x\")");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b"}, [](auto& s) { return debug_str(s); }),
            R"(["a", "b"])");
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  // Field values arrive already rendered: "z" brings its own quotes, and 1 stays bare.
  EXPECT_EQ(DebugStruct("P").field("x", "1").field("y", "\"z\"").finish(), R"(P { x: 1, y: "z" })");
  EXPECT_EQ(debug_tuple("Io", {"x"}), "Io(x)");
}
