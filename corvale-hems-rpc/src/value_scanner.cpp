/*
 * Walks one JSON value byte by byte as a state machine that can stop at any buffer end and resume
 * there on the next scan call. scan keeps the place in pos_, what may come next in expect_ and the
 * open containers in open_; begin_value and value_done move between these states where a value
 * starts and ends. Strings, numbers and literals consume their own bytes first, and whatever is
 * left is treated as structure. JsonReader is called on single tokens only, to range-check numbers
 * and to read the names of top-level members.
 */
#include "value_scanner.hpp"

#include "json_reader.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace corvale_hems_rpc::detail {

using platform::utf8_step;
using platform::Utf8Step;

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Incomplete means that nothing wrong was seen before the bytes ran out, so the same position can
// be tried again; Fault is final.
enum class Step { Ok, Incomplete, Fault };

// Four hex digits at s[i]: their value, or the step that stops the scan.
Step hex4(std::string_view s, std::size_t i, unsigned& v) {
  v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (i + k >= s.size()) return Step::Incomplete;
    int d = platform::hex_digit(static_cast<unsigned char>(s[i + k]));
    if (d < 0) return Step::Fault;
    // For "00e9" v goes 0, 0, 14, 233. Four digits give at most 65535, so it cannot overflow, but
    // v holds only a partial value unless the result is Ok.
    v = v * 16 + unsigned(d);
  }
  return Step::Ok;
}

// The escape at s[i] ('\\'), checked in the order the reader checks it; on Ok
// `len` is its length. An escape cut off by the end of the buffer is scanned
// again from its backslash once more bytes are there.
Step escape(std::string_view s, std::size_t i, std::size_t& len) {
  if (i + 1 >= s.size()) return Step::Incomplete;
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': len = 2; return Step::Ok;
    case 'u': break;
    default: return Step::Fault;
  }
  unsigned cp = 0;
  if (auto st = hex4(s, i + 2, cp); st != Step::Ok) return st;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Step::Fault;
  if (cp < 0xD800 || cp > 0xDBFF) {
    len = 6;
    return Step::Ok;
  }
  if (i + 6 >= s.size()) return Step::Incomplete;
  if (s[i + 6] != '\\') return Step::Fault;
  if (i + 7 >= s.size()) return Step::Incomplete;
  if (s[i + 7] != 'u') return Step::Fault;
  unsigned lo = 0;
  if (auto st = hex4(s, i + 8, lo); st != Step::Ok) return st;
  if (lo < 0xDC00 || lo > 0xDFFF) return Step::Fault;
  len = 12;
  return Step::Ok;
}

// The index is also the element's position when the reply is an array, which lets begin_value use
// elements_ as a member number. Reordering the names would break that, as well as the tests for 3
// (params) and the slots of seen_.
int member_of(std::string_view name) {
  static constexpr std::string_view names[5] = {"id", "status", "notification", "params", "error"};
  for (int i = 0; i < 5; ++i)
    if (name == names[i]) return i;
  return -1;
}

}  // namespace

bool ValueScanner::number_out_of_range(std::string_view s, bool partial) {
  const std::size_t len = pos_ - token_start_;
  // A long prefix is checked again only each time it has doubled, which
  // keeps the checks of one number linear in its length.
  if (partial && len > 4096 && len < 2 * checked_len_) return false;
  // Suppose the last check was at 5000 bytes: partial calls then skip until the number has 10000.
  // The final call, with partial false, is never skipped.
  checked_len_ = len;
  // The reader's own number rule decides, over exactly these bytes.
  JsonReader r(s.substr(0, pos_), token_start_);
  try {
    r.read_number();
  } catch (const JsonFailure&) {
    return true;
  }
  return false;
}

// A value begins at s[pos_] (not whitespace). False on a fault.
bool ValueScanner::begin_value(unsigned char c) {
  // Exactly one open container means a direct child of the reply. Deeper values leave member_
  // alone, so everything nested in a member counts as part of it.
  if (open_.size() == 1) {
    in_member_ = true;
    member_ = top_object_ ? pending_member_ : int(elements_);
  }
  if (semantic()) check_ = true;
  switch (c) {
    case '{':
    case '[':
      if (open_.empty()) {
        top_object_ = c == '{';
      } else if (in_member_ && member_ == 3 && open_.size() >= JsonReader::kMaxDepth) {
        return false;  // the parameters open one level too many
      }
      open_.push_back(char(c));
      expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
      ++pos_;
      return true;
    case '"':
      key_ = false;
      token_start_ = pos_++;
      expect_ = Expect::InString;
      return true;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (c != '-' && !is_digit(c)) return false;
      token_start_ = pos_++;
      checked_len_ = 0;
      num_ = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
      expect_ = Expect::InNumber;
      return true;
  }
  // The switch has already matched the first letter, so comparison resumes at the second.
  literal_at_ = 1;
  ++pos_;
  expect_ = Expect::InLiteral;
  return true;
}

// Call it after the value's own container, if it had one, has been popped. semantic() has to be
// asked before in_member_ is cleared, or the end of a checked member would go unreported.
bool ValueScanner::value_done() {
  if (open_.empty()) return false;
  if (semantic()) check_ = true;
  if (open_.size() == 1) in_member_ = false;
  expect_ = Expect::CommaOrClose;
  return true;
}

ValueScanner::Verdict ValueScanner::scan(std::string_view s) {
  // Check speaks only for the bytes of this call. Long params that arrive over many reads can
  // therefore give More each time.
  check_ = false;
  while (pos_ < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos_]);
    switch (expect_) {
      case Expect::InString: {
        // A run of plain bytes at once.
        std::size_t run = pos_;
        while (run < s.size()) {
          unsigned char b = static_cast<unsigned char>(s[run]);
          // These four cases need a closer look: the closing quote, an escape, a control byte (a
          // fault) and the start of a multi-byte character.
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++run;
        }
        pos_ = run;
        if (pos_ == s.size()) return check_ ? Verdict::Check : Verdict::More;
        const unsigned char b = static_cast<unsigned char>(s[pos_]);
        if (b == '"') {
          ++pos_;
          if (key_) {
            if (semantic()) check_ = true;
            // Names at greater depth are not looked up, so pending_member_ keeps the last
            // top-level one. The name may have begun in an earlier call, which is why token_start_
            // is kept and moved by shift.
            if (open_.size() == 1) {
              // A member name of the reply decides how its value is read.
              try {
                JsonReader r(s, token_start_);
                pending_member_ = member_of(r.read_string());
              } catch (const JsonFailure&) {
                return Verdict::Fault;  // not so: the reader will tell
              }
            }
            expect_ = Expect::Colon;
          } else if (!value_done()) {
            return Verdict::Complete;
          }
          continue;
        }
        if (b < 0x20) return Verdict::Fault;
        std::size_t len = 0;
        if (b == '\\') {
          Step st = escape(s, pos_, len);
          if (st == Step::Fault) return Verdict::Fault;
          // pos_ still points at the backslash, so the next call sees the whole escape again. A
          // truncated UTF-8 sequence below is handled the same way.
          if (st == Step::Incomplete) return check_ ? Verdict::Check : Verdict::More;
        } else {
          Utf8Step u = utf8_step(s, pos_);
          if (u.kind == Utf8Step::Invalid) return Verdict::Fault;
          if (u.kind == Utf8Step::Truncated) return check_ ? Verdict::Check : Verdict::More;
          len = u.len;
        }
        pos_ += len;
        continue;
      }
      case Expect::InNumber: {
        // Stays true while c belongs to the number. Only a following byte can show that a number
        // is over, so a top-level 12 is not Complete until something comes after it.
        bool more = true;
        switch (num_) {
          case Num::Minus:
            if (!is_digit(c)) return Verdict::Fault;
            num_ = c == '0' ? Num::Zero : Num::Int;
            break;
          case Num::Zero:
            if (is_digit(c)) return Verdict::Fault;
            if (c == '.')
              num_ = Num::Dot;
            else if (c == 'e' || c == 'E')
              num_ = Num::E;
            else
              more = false;
            break;
          case Num::Int:
          case Num::Frac:
          case Num::Exp:
            if (is_digit(c)) break;
            if (num_ == Num::Int && c == '.')
              num_ = Num::Dot;
            else if (num_ != Num::Exp && (c == 'e' || c == 'E'))
              num_ = Num::E;
            else
              more = false;
            break;
          case Num::Dot:
            if (!is_digit(c)) return Verdict::Fault;
            num_ = Num::Frac;
            break;
          case Num::E:
            if (c == '+' || c == '-') {
              num_ = Num::ESign;
              break;
            }
            if (!is_digit(c)) return Verdict::Fault;
            num_ = Num::Exp;
            break;
          case Num::ESign:
            if (!is_digit(c)) return Verdict::Fault;
            num_ = Num::Exp;
            break;
        }
        if (more) {
          ++pos_;
          continue;
        }
        if (number_out_of_range(s, false)) return Verdict::Fault;
        if (!value_done()) return Verdict::Complete;
        // pos_ has not moved: in "[12,3]" the comma that ended 12 is now read under CommaOrClose.
        continue;  // the byte after the number is looked at as structure
      }
      case Expect::InLiteral:
        if (c != static_cast<unsigned char>(literal_[literal_at_])) return Verdict::Fault;
        ++pos_;
        if (++literal_at_ == literal_.size() && !value_done()) return Verdict::Complete;
        continue;
      default: break;
    }

    // Structure.
    if (is_ws(c)) {
      ++pos_;
      continue;
    }
    // In this switch continue means the byte was dealt with, and break means that it closes the
    // innermost container.
    switch (expect_) {
      case Expect::ValueOrClose:
        if (c == ']') break;
        [[fallthrough]];
      // After a comma the state is Value and not ValueOrClose, so the bracket in "[1,]" reaches
      // begin_value and is refused. Key does the same for objects.
      case Expect::Value:
        if (!begin_value(c)) return Verdict::Fault;
        continue;
      case Expect::KeyOrClose:
        if (c == '}') break;
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return Verdict::Fault;
        if (semantic()) check_ = true;
        key_ = true;
        token_start_ = pos_++;
        expect_ = Expect::InString;
        continue;
      case Expect::Colon:
        if (c != ':') return Verdict::Fault;
        if (semantic()) check_ = true;
        ++pos_;
        expect_ = Expect::Value;
        // Names outside the five give -1 and may repeat; so may any name in a nested object.
        if (open_.size() == 1 && pending_member_ >= 0) {
          if (seen_[pending_member_]) return Verdict::Fault;  // a repeated member
          seen_[pending_member_] = true;
        }
        continue;
      case Expect::CommaOrClose:
        if (c == ',') {
          if (semantic()) check_ = true;
          ++pos_;
          if (open_.back() == '{') {
            expect_ = Expect::Key;
          } else {
            expect_ = Expect::Value;
            if (open_.size() == 1 && ++elements_ == 5) return Verdict::Fault;  // a sixth element
          }
          continue;
        }
        if (c != static_cast<unsigned char>(open_.back() == '{' ? '}' : ']')) return Verdict::Fault;
        break;
      default: break;
    }
    // A container closes.
    if (semantic()) check_ = true;
    ++pos_;
    // The pop comes before value_done, which then sees the parent: an empty stack means the whole
    // value has ended, and one entry means that a member of the reply has.
    open_.pop_back();
    if (!value_done()) return Verdict::Complete;
  }

  // The end of the buffer: the reader ends a number here and judges it.
  if (expect_ == Expect::InNumber &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp)) {
    if (number_out_of_range(s, true)) return Verdict::Fault;
    if (open_.empty() || semantic()) check_ = true;
  }
  return check_ ? Verdict::Check : Verdict::More;
}

}  // namespace corvale_hems_rpc::detail
