// IoError: an operating-system or I/O-style error with a kind, the error
// number when the system gave one, and its message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boost::system {
class error_code;
}

namespace platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
  Uncategorized,
};

std::string_view kind_name(IoKind kind);
// The kind an error number maps to; numbers without a kind of their own are
// Uncategorized, which no retry policy treats as transient.
IoKind kind_of_errno(int code);

struct IoError {
  IoKind kind = IoKind::Other;
  std::optional<int> os_code;  // set for errors the system reported
  std::string message;         // the system's text, or our own

  static IoError from_errno(int code);
  static IoError custom(IoKind kind, std::string message);
  static IoError from_error_code(const boost::system::error_code& ec);

  // "No such file or directory (os error 2)"; our own errors show their message.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  // Custom { kind: InvalidData, error: "..." }
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace platform
