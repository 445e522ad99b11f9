#include "corvale_hems_rpc/rpc/response_stream.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "value_scanner.hpp"

namespace corvale_hems_rpc {

namespace {

constexpr const char* kTarget = "corvale_hems_rpc::rpc::response";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  out.reserve(bytes.size() * 4 + 2);
  bool first = true;
  for (unsigned char c : bytes) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(c);
  }
  return out + "]";
}

}  // namespace

ResponseStream::ResponseStream() : scan_(std::make_unique<detail::ValueScanner>()) {
  buffer_.reserve(1024);
}
ResponseStream::~ResponseStream() = default;
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;

// The bytes of the values handed on early go with them. A sender whose
// writes never let a read end at a value boundary (values back to back, read
// in full 4096-byte areas whenever the reader runs behind) would otherwise
// have the buffer hold the whole stream since the last boundary: megabytes
// in a notification flood, beyond the reach of every bound on messages.
// Offsets into the buffer move down with it; a line start before the cut
// wraps around, which the column arithmetic (a difference) undoes.
void ResponseStream::drop_parsed() {
  const std::size_t cut = parsed_;
  if (cut == 0) return;
  buffer_.erase(0, cut);
  parsed_ = 0;
  start_ -= cut;
  where_.line_start -= cut;
  start_where_.line_start -= cut;
  scan_->shift(cut);
}

std::optional<ParseResults> ResponseStream::feed(std::string_view bytes) {
  using Verdict = detail::ValueScanner::Verdict;
  buffer_.append(bytes.data(), bytes.size());
  // The value being received is incomplete: the pass goes on, but the values
  // before it go on their way once there are enough of them to matter.
  auto early = [this]() -> std::optional<ParseResults> {
    if (pending_.size() < kMaxHeldValues && parsed_ < kMaxHeldBytes) return std::nullopt;
    drop_parsed();
    ParseResults out = std::move(pending_);
    pending_.clear();
    return out;
  };
  for (;;) {
    if (!scanning_) {
      std::size_t pos = parsed_;
      while (pos < buffer_.size() && is_ws(buffer_[pos])) ++pos;
      if (pos == buffer_.size()) break;
      // Only the bytes after the last complete value are scanned for line ends.
      start_where_ = where_;
      start_where_.advance(std::string_view(buffer_).substr(parsed_, pos - parsed_), parsed_);
      start_ = pos;
      scan_->reset(pos);
      scanning_ = true;
      every_read_ = false;
    }
    Verdict verdict = Verdict::Check;
    if (!every_read_) {
      verdict = scan_->scan(buffer_);
      if (verdict == Verdict::More) return early();  // the reader would only run out
    }
    std::size_t pos = start_;
    auto r = read_talvik_response(buffer_, pos, start_where_);
    if (r) {
      if (!every_read_ && (verdict != Verdict::Complete || pos != scan_->end())) ++misses_;
      pending_.emplace_back(std::move(r).value());
      where_ = start_where_;
      where_.advance(std::string_view(buffer_).substr(start_, pos - start_), start_);
      parsed_ = pos;
      scanning_ = false;
      continue;
    }
    if (r.error().eof) {
      if (verdict == Verdict::Complete || verdict == Verdict::Fault) {
        // The scanner was wrong about this value: the reader decides alone.
        ++misses_;
        every_read_ = true;
      }
      return early();  // wait for more bytes
    }
    BRISK_ERROR(kTarget, "Error parsing the json slice: {} - Buffer: {} - {}", r.error().message,
                byte_list(buffer_), utf8_lossy(buffer_));
    pending_.emplace_back(ResponseParseError{std::move(r).error()});
    break;
  }
  buffer_.clear();
  parsed_ = 0;
  where_ = {};
  scanning_ = false;
  ParseResults out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace corvale_hems_rpc
