// The reply stream's results computed the slow and obvious way: every read
// appends to one buffer and the whole buffer is parsed again from its first
// byte. ResponseStream must give exactly these results at every read; the
// tests and the fuzz target compare the two.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvale_hems_rpc/rpc/response_stream.hpp"

namespace rpc_oracle {

struct ReparseEveryRead {
  std::string buffer;  // the pass so far, from its first byte

  std::optional<corvale_hems_rpc::ParseResults> feed(std::string_view bytes) {
    buffer.append(bytes.data(), bytes.size());
    corvale_hems_rpc::ParseResults list;
    std::vector<std::size_t> ends;  // where each complete value ends
    std::size_t pos = 0;
    for (;;) {
      while (pos < buffer.size() && (buffer[pos] == ' ' || buffer[pos] == '\t' ||
                                     buffer[pos] == '\n' || buffer[pos] == '\r'))
        ++pos;
      if (pos == buffer.size()) break;
      auto r = corvale_hems_rpc::read_talvik_response(buffer, pos);
      if (r) {
        list.emplace_back(std::move(r).value());
        ends.push_back(pos);
        continue;
      }
      if (r.error().eof) {
        // The last value is incomplete: the values not yet handed on go
        // early once there are enough of them, and the pass goes on.
        complete = false;
        if (list.size() - handed < corvale_hems_rpc::ResponseStream::kMaxHeldValues) {
          return std::nullopt;
        }
        corvale_hems_rpc::ParseResults early(list.begin() + std::ptrdiff_t(handed), list.end());
        handed = list.size();
        handed_end = ends.back();
        return early;
      }
      list.emplace_back(corvale_hems_rpc::ResponseParseError{std::move(r).error()});
      break;
    }
    corvale_hems_rpc::ParseResults rest(list.begin() + std::ptrdiff_t(handed), list.end());
    last_pass = buffer.substr(handed_end);
    buffer.clear();
    handed = handed_end = 0;
    complete = true;
    return rest;
  }

  // The buffer of the last complete pass, from the end of the last value
  // handed on early (what the reader still holds and shows in its error line).
  std::string last_pass;
  bool complete = false;       // the last results ended their pass
  std::size_t handed = 0;      // values of this pass already handed on early
  std::size_t handed_end = 0;  // where the last of them ends
};

}  // namespace rpc_oracle
