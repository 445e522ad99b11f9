// The reply stream's results computed the slow and obvious way: every read
// appends to one buffer and the whole buffer is parsed again from its first
// byte. ResponseStream must give exactly these results at every read; the
// tests and the fuzz target compare the two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/rpc/response_stream.hpp"

namespace rpc_oracle {

struct ReparseEveryRead {
  std::string buffer;

  std::optional<corvale_hems_rpc::ParseResults> feed(std::string_view bytes) {
    buffer.append(bytes.data(), bytes.size());
    corvale_hems_rpc::ParseResults list;
    std::size_t pos = 0;
    for (;;) {
      while (pos < buffer.size() && (buffer[pos] == ' ' || buffer[pos] == '\t' ||
                                     buffer[pos] == '\n' || buffer[pos] == '\r'))
        ++pos;
      if (pos == buffer.size()) break;
      auto r = corvale_hems_rpc::read_talvik_response(buffer, pos);
      if (r) {
        list.emplace_back(std::move(r).value());
        continue;
      }
      if (r.error().eof) return std::nullopt;
      list.emplace_back(corvale_hems_rpc::ResponseParseError{std::move(r).error()});
      break;
    }
    last_pass = buffer;
    buffer.clear();
    return list;
  }
  std::string last_pass;  // the buffer of the last complete pass
};

}  // namespace rpc_oracle
