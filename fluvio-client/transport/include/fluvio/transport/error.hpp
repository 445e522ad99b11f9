// TransportError: the error of every operation of the cluster transport.
#pragma once

#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace fluvio::transport {

// The target of the transport's log events.
inline constexpr const char* kLogTarget = "fluvio::transport";

class TransportError {
 public:
  enum class Kind { Io, SocketClosed, SocketStale };

  // Io with msg = the I/O error's display text.
  static TransportError io(platform::IoError source);
  static TransportError io(platform::IoError source, std::string msg);
  static TransportError socket_closed() { return TransportError(Kind::SocketClosed); }
  static TransportError socket_stale() { return TransportError(Kind::SocketStale); }

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  // The cause: the I/O error of an Io, nothing for the others.
  const platform::IoError* source() const { return source_ ? &*source_ : nullptr; }
  const std::string& msg() const { return msg_; }

  // "Socket io {msg}" | "Socket closed" | "Socket is stale"
  std::string display() const;
  // Io { source: <io error debug>, msg: "..." } | SocketClosed | SocketStale
  std::string debug() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<platform::IoError> source_;
  std::string msg_;
};

template <class T>
using TResult = platform::Result<T, TransportError>;

}  // namespace fluvio::transport
