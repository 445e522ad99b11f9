#include "corvale_hems_rpc/rpc/response_stream.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "value_scanner.hpp"

namespace corvale_hems_rpc {

namespace {

constexpr const char* kTarget = "corvale_hems_rpc::rpc::response";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// At most ResponseStream::kShownBytes of them, with "..." after a longer
// buffer: a syntax error in a large buffer would otherwise be logged as a
// byte list four times its size.
std::string shown(std::string_view bytes) {
  return bytes.size() > ResponseStream::kShownBytes ? "..." : "";
}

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

// Follows a dropped value to its end with a few counters: what the value
// holds no longer matters, only where it ends. Brackets are counted, not
// matched, so following it costs nothing whatever its nesting; a fault in
// it shows only as an end that comes early or never.
class ResponseStream::Skip {
 public:
  // The offset in `bytes` just past the value's end, or npos if it goes on.
  std::size_t run(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (kind_ == Kind::Unknown) {
        kind_ = c == '{' || c == '[' ? Kind::Container : c == '"' ? Kind::String : Kind::Bare;
        depth_ = kind_ == Kind::Container ? 1 : 0;
        in_string_ = kind_ == Kind::String;
        continue;
      }
      if (in_string_) {
        if (escape_) {
          escape_ = false;
          continue;
        }
        // A run of plain bytes at once: an endless string is the likely case.
        i = bytes.find_first_of("\\\"", i);
        if (i == std::string_view::npos) break;
        if (bytes[i] == '\\') {
          escape_ = true;
        } else {
          in_string_ = false;
          if (kind_ == Kind::String) return finish(i + 1);
        }
        continue;
      }
      if (kind_ == Kind::Bare) {
        if (is_ws(c) || c == '{' || c == '[' || c == '}' || c == ']' || c == ',' || c == '"' ||
            c == ':') {
          return finish(i);
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return finish(i + 1);
      }
    }
    seen_ += bytes.size();
    return std::string_view::npos;
  }
  // The value's bytes so far (its whole size once it has ended).
  std::size_t seen() const { return seen_; }

 private:
  enum class Kind { Unknown, Container, String, Bare };
  std::size_t finish(std::size_t end) {
    seen_ += end;
    return end;
  }

  Kind kind_ = Kind::Unknown;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  std::size_t seen_ = 0;
};

ResponseStream::ResponseStream(ValueLimits limits)
    : scan_(std::make_unique<detail::ValueScanner>()), limits_(limits) {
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

void ResponseStream::report_dropped(std::size_t size, bool whole) const {
  if (whole) {
    BRISK_ERROR(kTarget,
                "Dropped a JSON value of {} bytes from the energy server: larger than the limit of "
                "{} bytes",
                size, limits_.value_bytes);
  } else {
    BRISK_ERROR(kTarget,
                "Dropping a JSON value from the energy server: {} bytes received, larger than the "
                "limit of {} bytes; reading goes on after its end",
                size, limits_.value_bytes);
  }
}

std::optional<ParseResults> ResponseStream::begin_skip() {
  report_dropped(buffer_.size() - start_, false);
  skip_ = std::make_unique<Skip>();
  // The bytes so far hold no end: the scanner, or the reader, wants more.
  // Were the two to disagree, nothing after the value could be trusted.
  if (skip_->run(std::string_view(buffer_).substr(start_)) != std::string_view::npos) {
    endless_ = true;
  }
  // Given back, not kept: the stream is to hold no more than the bound.
  std::string().swap(buffer_);
  buffer_.reserve(1024);
  parsed_ = 0;
  where_ = {};
  scanning_ = false;
  every_read_ = false;
  if (pending_.empty()) return std::nullopt;
  ParseResults out = std::move(pending_);
  pending_.clear();
  return out;
}

std::optional<std::string_view> ResponseStream::skip(std::string_view bytes) {
  const std::size_t end = skip_->run(bytes);
  if (end == std::string_view::npos) {
    endless_ = endless_ || skip_->seen() > limits_.skip_bytes;
    return std::nullopt;
  }
  skip_.reset();
  return bytes.substr(end);
}

std::optional<ParseResults> ResponseStream::feed(std::string_view bytes) {
  using Verdict = detail::ValueScanner::Verdict;
  if (endless_) return std::nullopt;
  if (skip_) {
    auto rest = skip(bytes);
    if (!rest) return std::nullopt;
    bytes = *rest;
  }
  buffer_.append(bytes.data(), bytes.size());
  // The value being received is incomplete: the pass goes on, but the values
  // before it go on their way once there are enough of them to matter, and
  // a value past the bound is dropped.
  auto early = [this]() -> std::optional<ParseResults> {
    if (buffer_.size() - start_ > limits_.value_bytes) return begin_skip();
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
      // Complete in the read that took it past the bound: dropped all the same.
      if (pos - start_ > limits_.value_bytes) {
        report_dropped(pos - start_, true);
      } else {
        pending_.emplace_back(std::move(r).value());
      }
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
    const std::string_view head = std::string_view(buffer_).substr(0, kShownBytes);
    BRISK_ERROR(kTarget, "Error parsing the json slice: {} - Buffer: {}{} - {}{}",
                r.error().message, byte_list(head), shown(buffer_), utf8_lossy(head),
                shown(buffer_));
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
