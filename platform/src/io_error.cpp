/*
 * Turns errno values and Boost error codes into one error value with a kind, an optional OS code
 * and a message, and renders it for users or for debugging. Boost codes that carry an errno go
 * through the errno path, while the rest become custom errors without an OS code. That presence or
 * absence later decides which text form is printed.
 */
#include "platform/io_error.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>

#include "platform/debug.hpp"

namespace platform {

std::string_view kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Other: return "Other";
    case IoKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value outside the listed enumerators. With no default label, the compiler
  // can warn when a new kind is not handled.
  return "Uncategorized";
}

IoKind kind_of_errno(int code) {
  switch (code) {
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case EPIPE: return IoKind::BrokenPipe;
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EEXIST: return IoKind::AlreadyExists;
    default: return IoKind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{kind_of_errno(code), code, text};
}

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{kind, std::nullopt, std::move(message)};
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  // On POSIX systems both categories number their errors by errno, so the value can be looked up
  // directly.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return from_errno(ec.value());
  }
  // Asio keeps eof in a category of its own, so the test above does not catch it.
  if (ec == boost::asio::error::eof) {
    return custom(IoKind::UnexpectedEof, "end of stream");
  }
  // Numbers from other categories are not errno values, so only the text is kept and os_code stays
  // empty.
  return custom(IoKind::Uncategorized, ec.message());
}

std::string IoError::display() const {
  if (os_code) return fmt::format("{} (os error {})", message, *os_code);
  return message;
}

std::string IoError::debug() const {
  if (os_code) {
    // Doubled braces print as single ones. On Linux, ENOENT gives Os { code: 2, kind: NotFound,
    // message: "No such file or directory" }, where display() gives No such file or directory (os
    // error 2).
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code, kind_name(kind),
                       debug_str(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind), debug_str(message));
}

}  // namespace platform
