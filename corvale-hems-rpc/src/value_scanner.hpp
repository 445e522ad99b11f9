// Follows one JSON value of the reply stream while its bytes arrive, keeping
// its state between reads, so that the strict reader (response.cpp) runs over
// a large value once instead of once per read.
//
// The strict reader, run over a buffer that ends inside a value, stops with an
// early end at the buffer's end unless it meets a fault first. The scanner
// tells the reply stream when running it could give anything else:
//   Complete  the value ends here: read it;
//   Fault     the bytes hold a syntax fault (or one of the few structural
//             faults of a reply: a repeated member, a sixth array element,
//             parameters nested too deep): read it, the reader reports it;
//   Check     the reader could stop early in what arrived (a member whose
//             type it checks, a number cut off by the end of the buffer);
//   More      the reader would only reach the end of the buffer.
// Its grammar is the strict reader's, byte for byte; the reader decides every
// result and every error text, so a scanner that said too much would only
// cost a read, never change an outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvale_hems_rpc::detail {

class ValueScanner {
 public:
  enum class Verdict { More, Check, Complete, Fault };

  // The value starts at `start` (after any whitespace).
  explicit ValueScanner(std::size_t start = 0) : pos_(start) {}
  // Starts over with a value at `start`, keeping the allocated stack.
  void reset(std::size_t start) {
    std::vector<char> open = std::move(open_);
    open.clear();
    *this = ValueScanner(start);
    open_ = std::move(open);
  }

  // Scans the bytes from where the previous call stopped to the end of
  // `buffer` (which only ever grows between calls).
  Verdict scan(std::string_view buffer);
  // The buffer lost its first `cut` bytes, all of them before the value.
  void shift(std::size_t cut) {
    pos_ -= cut;
    token_start_ = token_start_ >= cut ? token_start_ - cut : 0;
  }
  // Just past the value, after Complete.
  std::size_t end() const { return pos_; }

 private:
  enum class Expect : std::uint8_t {
    Value,         // a value (top level, after ':', after ',' in an array)
    ValueOrClose,  // just after '['
    KeyOrClose,    // just after '{'
    Key,           // after ',' in an object
    Colon,
    CommaOrClose,
    InString,
    InNumber,
    InLiteral,
  };
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

  // The member of the reply a depth-1 value belongs to: 0 id, 1 status,
  // 2 notification, 3 params, 4 error; -1 a member the reader skips.
  bool semantic() const { return in_member_ && member_ >= 0 && member_ != 3; }
  bool begin_value(unsigned char c);
  bool value_done();  // false: the top-level value is complete
  bool number_out_of_range(std::string_view s, bool partial);

  std::size_t pos_;
  Expect expect_ = Expect::Value;
  std::vector<char> open_;  // '{' or '[' of every open container
  bool check_ = false;      // something of this scan needs the reader
  bool top_object_ = false;
  bool key_ = false;  // the string being scanned is a member name
  Num num_ = Num::Int;
  std::string_view literal_;
  std::size_t literal_at_ = 0;
  std::size_t token_start_ = 0;
  std::size_t checked_len_ = 0;  // length of the number prefix last range-checked
  int pending_member_ = -1;      // the member named by the last depth-1 key
  int member_ = -1;
  bool in_member_ = false;
  bool seen_[5] = {};
  std::size_t elements_ = 0;  // array form: elements begun
};

}  // namespace corvale_hems_rpc::detail
