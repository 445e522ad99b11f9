/*
 * Builds transport errors and renders them in a display and a debug form; only the Io kind carries
 * a source and a message.
 */
#include "fluvio/transport/error.hpp"

#include "platform/debug.hpp"

namespace fluvio::transport {

TransportError TransportError::io(platform::IoError source) {
  // Taken before source is moved from; the message defaults to the source's own text.
  std::string msg = source.display();
  return io(std::move(source), std::move(msg));
}

TransportError TransportError::io(platform::IoError source, std::string msg) {
  TransportError e(Kind::Io);
  e.source_ = std::move(source);
  e.msg_ = std::move(msg);
  return e;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Io: return "Socket io " + msg_;
    case Kind::SocketClosed: return "Socket closed";
    case Kind::SocketStale: return "Socket is stale";
  }
  return {};
}

std::string TransportError::debug() const {
  switch (kind_) {
    case Kind::Io:
      // source_ may be dereferenced because io() sets it whenever it makes this kind.
      return platform::DebugStruct("Io")
          .field("source", source_->debug())
          .field("msg", platform::debug_str(msg_))
          .finish();
    case Kind::SocketClosed: return "SocketClosed";
    case Kind::SocketStale: return "SocketStale";
  }
  return {};
}

}  // namespace fluvio::transport
