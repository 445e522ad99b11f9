// The reader's side of the energy server's stream: JSON values written back
// to back, split over reads at any byte. Bytes are kept from the last
// complete pass on; a pass is complete when the buffer ends at a value
// boundary (or at a final parse error), and only then is its list handed on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvale_hems_rpc/rpc/response.hpp"

namespace corvale_hems_rpc {

using ParseResult = std::variant<TalvikResponse, ResponseParseError>;
using ParseResults = std::vector<ParseResult>;

class ResponseStream {
 public:
  ResponseStream() { buffer_.reserve(1024); }

  // Appends the bytes of one read. Returns the pass's results, in stream
  // order, once the buffer ends at a value boundary (an empty list for
  // whitespace only) or at a final parse error (the bytes after it are
  // dropped); nullopt while the last value is incomplete.
  //
  // Parsing resumes after the last complete value instead of starting over
  // at the first byte, so the cost per read stays proportional to the new
  // bytes; the results are the same as a full reparse would give.
  std::optional<ParseResults> feed(std::string_view bytes);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t parsed_ = 0;  // end of the last complete value in buffer_
  TextPosition where_;      // line position of parsed_, for error texts
  ParseResults pending_;    // values of the pass so far
};

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvale_hems_rpc
