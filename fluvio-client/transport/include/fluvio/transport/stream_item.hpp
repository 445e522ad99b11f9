// What a look into a response stream's queue finds.
#pragma once

#include "fluvio/transport/bytes.hpp"

namespace fluvio::transport {

struct StreamItem {
  enum class Kind {
    Empty,   // nothing there yet (only from a look that does not wait)
    Body,    // a response body
    Closed,  // the close marker: the connection's read side ended
    End,     // the end of the stream: its queue is closed and drained
  } kind;
  Bytes body;  // Body only

  static StreamItem empty() { return {Kind::Empty, {}}; }
  static StreamItem closed() { return {Kind::Closed, {}}; }
  static StreamItem end() { return {Kind::End, {}}; }
  static StreamItem of(Bytes body) { return {Kind::Body, std::move(body)}; }
};

}  // namespace fluvio::transport
