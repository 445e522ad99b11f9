// Codec errors: I/O-style errors of kind UnexpectedEof (too few bytes to
// read, or no room to write), InvalidData (bytes that form no valid value)
// or InvalidInput (a value that cannot be encoded), each with its exact text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace fluvio::codec {

// Signed 16-bit protocol version of one API. Every encode, decode and size
// computation receives one; primitives ignore it, structured types gate
// their fields by it.
using ApiVersion = std::int16_t;

using Error = platform::IoError;
template <class T>
using Result = platform::Result<T, Error>;
using Status = Result<void>;

inline platform::Unexpected<Error> unexpected_eof(std::string message) {
  return platform::unexpected(Error::custom(platform::IoKind::UnexpectedEof, std::move(message)));
}
inline platform::Unexpected<Error> invalid_data(std::string message) {
  return platform::unexpected(Error::custom(platform::IoKind::InvalidData, std::move(message)));
}
inline platform::Unexpected<Error> invalid_input(std::string message) {
  return platform::unexpected(Error::custom(platform::IoKind::InvalidInput, std::move(message)));
}

}  // namespace fluvio::codec
