// The reader's side of the energy server's stream: JSON values written back
// to back, split over reads at any byte. Bytes are kept from the last
// complete pass on; a pass is complete when the buffer ends at a value
// boundary (or at a final parse error), and only then is its list handed on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvale_hems_rpc/rpc/response.hpp"
#include "platform/utf8.hpp"

namespace corvale_hems_rpc {

namespace detail {
class ValueScanner;
}

using ParseResult = std::variant<TalvikResponse, ResponseParseError>;
using ParseResults = std::vector<ParseResult>;

// How much of one value the stream holds. No reply or notification larger
// than 1 MiB can be published (the producer's largest request), so 4 MiB is
// well above anything useful, and it also bounds the value's parsed form
// (a few times its text); without a bound, one endless string from the
// server would take the device's whole memory. A value past `value_bytes`
// is dropped: its bytes are no longer kept, only followed (brackets, strings
// and escapes) to its end, after which reading goes on. A value whose end
// has not come within `skip_bytes` from its start cannot be followed any
// further (an endless string, say): the stream is then `endless()`, and the
// connection has to go.
struct ValueLimits {
  std::size_t value_bytes = std::size_t{4} << 20;
  std::size_t skip_bytes = std::size_t{128} << 20;
};

class ResponseStream {
 public:
  explicit ResponseStream(ValueLimits limits = {});
  ~ResponseStream();
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;

  // Appends the bytes of one read. Returns the pass's results, in stream
  // order, once the buffer ends at a value boundary (an empty list for
  // whitespace only) or at a final parse error (the bytes after it are
  // dropped); nullopt while the last value is incomplete, unless
  // kMaxHeldValues complete values (or kMaxHeldBytes of them) precede it:
  // those are then returned, with
  // their bytes, and the pass goes on. A sender that never lets a read end at
  // a boundary would otherwise have the pass hold ever more parsed values and
  // ever more bytes, beyond the reach of the reader's queue and its
  // back-pressure. (A parse error's line then shows the buffer from the
  // first value not yet handed on; its line and column still count from the
  // pass's start.)
  //
  // The results are those of parsing the whole buffer again after every
  // read, at a cost linear in the bytes: parsing resumes after the last
  // complete value, and an incomplete value is followed by a scanner that
  // keeps its state between reads, so the strict reader runs over it only
  // when it is complete or could have stopped early.
  std::optional<ParseResults> feed(std::string_view bytes);
  static constexpr std::size_t kMaxHeldValues = 32;
  // Nor more than this many bytes of complete values: 32 large ones would
  // hold tens of megabytes (and their text as well) outside every bound on
  // notifications.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{1} << 20;

  std::size_t buffered() const { return buffer_.size(); }
  // A dropped value did not end within the limits' skip_bytes: nothing
  // after it can be read on this stream.
  bool endless() const { return endless_; }
  // The syntax-error line shows at most this much of the buffer.
  static constexpr std::size_t kShownBytes = 1024;
  // Values where the scanner and the strict reader disagreed (each was then
  // read again at every read, as a full reparse would); 0 unless the scanner
  // has a fault of its own.
  std::size_t scanner_misses() const { return misses_; }

 private:
  class Skip;

  void drop_parsed();
  // The value being received has passed the bound: drops its bytes and
  // follows the rest of it in `skip_`. Returns the values before it.
  std::optional<ParseResults> begin_skip();
  // Feeds a read to the value being skipped; returns what follows its end,
  // or nullopt while it goes on.
  std::optional<std::string_view> skip(std::string_view bytes);
  void report_dropped(std::size_t size, bool whole) const;

  std::string buffer_;
  std::size_t parsed_ = 0;  // end of the last complete value in buffer_
  TextPosition where_;      // line position of parsed_, for error texts
  ParseResults pending_;    // values of the pass so far
  // The value being received, once its first byte is in.
  std::unique_ptr<detail::ValueScanner> scan_;
  bool scanning_ = false;
  bool every_read_ = false;  // the scanner gave up on this value
  std::size_t start_ = 0;    // where it starts
  TextPosition start_where_;
  std::size_t misses_ = 0;
  ValueLimits limits_;
  std::unique_ptr<Skip> skip_;  // the dropped value being followed to its end
  bool endless_ = false;
};

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
using platform::utf8_lossy;

}  // namespace corvale_hems_rpc
