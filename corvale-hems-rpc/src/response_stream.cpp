#include "corvale_hems_rpc/rpc/response_stream.hpp"

#include "platform/log.hpp"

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

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Replace the longest valid prefix of a sequence (or the lone byte) by
    // one replacement character, as decoders commonly do.
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      unsigned char cc = s[j];
      if (cc < (k == 0 ? lo : 0x80) || cc > (k == 0 ? hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.data() + i, j - i);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::optional<ParseResults> ResponseStream::feed(std::string_view bytes) {
  buffer_.append(bytes.data(), bytes.size());
  std::size_t pos = parsed_;
  for (;;) {
    while (pos < buffer_.size() && is_ws(buffer_[pos])) ++pos;
    if (pos == buffer_.size()) break;
    // Only the bytes after the last complete value are scanned for line ends.
    TextPosition at = where_;
    at.advance(std::string_view(buffer_).substr(parsed_, pos - parsed_), parsed_);
    const std::size_t start = pos;
    auto r = read_talvik_response(buffer_, pos, at);
    if (r) {
      pending_.emplace_back(std::move(r).value());
      at.advance(std::string_view(buffer_).substr(start, pos - start), start);
      where_ = at;
      parsed_ = pos;
      continue;
    }
    if (r.error().eof) return std::nullopt;  // wait for more bytes
    BRISK_ERROR(kTarget, "Error parsing the json slice: {} - Buffer: {} - {}", r.error().message,
                byte_list(buffer_), utf8_lossy(buffer_));
    pending_.emplace_back(ResponseParseError{std::move(r).error()});
    break;
  }
  buffer_.clear();
  parsed_ = 0;
  where_ = {};
  ParseResults out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace corvale_hems_rpc
