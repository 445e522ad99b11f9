// Reading the energy server's messages: shapes, member rules, numbers,
// nesting and the early-end / final split the stream reader relies on.
#include "corvale_hems_rpc/rpc/response.hpp"

#include <gtest/gtest.h>

#include <string>

using corvale_hems_rpc::read_talvik_response;
using corvale_hems_rpc::ResponseStatus;
using corvale_hems_rpc::TalvikResponse;
using nlohmann::json;

namespace {

// Feeds read_talvik_response a string and a start position, then checks the value or error it
// returns and where it leaves the position. Table rows pair an input with the outcome expected of
// it, and one parameterized body picks its checks by that outcome. Small builders generate the
// inputs whose nesting is too deep to write by hand. The separate tests at the end cover what a
// row of one value cannot: several values read in turn from one string, params written back as
// text, and an error's full text with its position.
enum Outcome { Ok, Final, Eof };

// For a failing row the text is only searched for within the message, so the line and column that
// follow it are not pinned here.
struct Case {
  std::string input;
  Outcome outcome;
  std::string expect;  // Ok: the debug form; otherwise a part of the error text
};

class ReadResponse : public ::testing::TestWithParam<Case> {};

TEST_P(ReadResponse, Table) {
  const Case& c = GetParam();
  std::size_t pos = 0;
  auto r = read_talvik_response(c.input, pos);
  switch (c.outcome) {
    case Ok:
      // ASSERT leaves the test on failure, so the value is not dereferenced below when the read
      // failed.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->debug(), c.expect);
      // A row that succeeds must end exactly at its value's last byte: the position has to reach
      // the end of the input, so trailing whitespace in such a row would fail.
      EXPECT_EQ(pos, c.input.size());
      break;
    case Final:
    case Eof:
      ASSERT_FALSE(r) << r->debug();
      // Both failing outcomes share these checks and differ in this flag. A stream reader waits
      // for more bytes when it is set and reports the error when it is not, so a wrong flag would
      // either stall on bad input or reject a value still arriving.
      EXPECT_EQ(r.error().eof, c.outcome == Eof) << r.error().message;
      EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
      // A failed read leaves the position where it started, even when many bytes were examined
      // first, so the same value can be read again once more input has come.
      EXPECT_EQ(pos, 0u);
      break;
  }
}

// The arrays number one less than `levels`: nested(127) puts 126 of them inside the object and
// nested(128) puts 127, one on each side of the limit.
std::string nested(int levels) {
  // `levels` containers in all, the message object counted as the first.
  std::string s = R"({"id":1,"params":)";
  for (int i = 1; i < levels; ++i) s += '[';
  for (int i = 1; i < levels; ++i) s += ']';
  return s + "}";
}

// Each round opens an array and an object, so 5000 rounds put 10000 containers under the unknown
// member "x", far past the limit that applies to params.
std::string deep_skipped(int levels) {
  std::string s = R"({"id":1,"x":)";
  for (int i = 0; i < levels; ++i) s += "[{\"a\":";
  s += "null";
  for (int i = 0; i < levels; ++i) s += "}]";
  return s + "}";
}

// Also expected where params and error are given as null, since a null member reads the same as an
// absent one. Rows wrap their first part in std::string because two character pointers cannot be
// added.
constexpr const char* kAbsent = "notification: None, params: None, error: None }";

// The rows have no name generator, so gtest numbers them by place, and a row inserted in the
// middle renumbers those after it. The two large ids sit on either side of the 64-bit maximum:
// 18446744073709551615 is read, while one more becomes a floating point number and is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadResponse,
    ::testing::Values(
        Case{R"({"id":1})", Ok, std::string("TalvikResponse { id: 1, status: None, ") + kAbsent},
        Case{R"({"status":"success","extra":[1,{"x":null}],"id":2})", Ok,
             std::string("TalvikResponse { id: 2, status: Some(Success), ") + kAbsent},
        Case{R"({"id":3,"params":null,"error":null})", Ok,
             std::string("TalvikResponse { id: 3, status: None, ") + kAbsent},
        Case{R"({"id":1,"id":2})", Final, "duplicate field `id`"},
        Case{R"({"status":"error"})", Final, "missing field `id`"},
        Case{R"({"ID":1})", Final, "missing field `id`"},
        Case{R"({"id":-1})", Final, "invalid value: integer `-1`"},
        Case{R"({"id":1.0})", Final, "invalid type: floating point"},
        Case{R"({"id":1e2})", Final, "invalid type: floating point"},
        Case{R"({"id":"1"})", Final, "invalid type: string \"1\", expected u64"},
        Case{R"({"id":18446744073709551616})", Final, "invalid type: floating point"},
        Case{R"({"id":18446744073709551615})", Ok,
             std::string("TalvikResponse { id: 18446744073709551615, status: None, ") + kAbsent},
        Case{R"({"id":1,"status":"Success"})", Final,
             "unknown variant `Success`, expected one of `success`, `error`, `unauthorized`"},
        Case{R"({"id":1,"status":{"error":null}})", Ok,
             std::string("TalvikResponse { id: 1, status: Some(Error), ") + kAbsent},
        Case{R"({"id":1,"status":"unauthorized"})", Ok,
             std::string("TalvikResponse { id: 1, status: Some(Unauthorized), ") + kAbsent},
        Case{R"({"id":1,"error":{"code":-32601}})", Final, "invalid type: map, expected a string"},
        Case{R"([5,"error",null,{"a":1},"failed"])", Ok,
             "TalvikResponse { id: 5, status: Some(Error), notification: None, params: "
             "Some(Object {\"a\": Number(1)}), error: Some(\"failed\") }"},
        Case{R"([5,"error"])", Final,
             "invalid length 2, expected struct TalvikResponse with 5 elements"},
        Case{R"([5,null,null,null,null,6])", Final, "trailing characters"},
        Case{R"("hello")", Final, "expected struct TalvikResponse"},
        Case{"42", Final, "expected struct TalvikResponse"},
        Case{"null", Final, "expected struct TalvikResponse"},
        Case{R"({"id":1,"notification":"a\"\u00e9\n"})", Ok,
             "TalvikResponse { id: 1, status: None, notification: Some(\"a\\\"\xc3\xa9\\n\"), "
             "params: None, error: None }"},
        Case{R"({"id":1,"params":[1.5,-2,true,"x"]})", Ok,
             "TalvikResponse { id: 1, status: None, notification: None, params: Some(Array "
             "[Number(1.5), Number(-2), Bool(true), String(\"x\")]), error: None }"},
        // Input cut off anywhere inside the value is an early end.
        Case{R"({"id":1,"status":"succ)", Eof, "EOF while parsing a string"},
        Case{R"({"id":1)", Eof, "EOF"}, Case{R"({"id":1,"x":tr)", Eof, "EOF"},
        Case{R"({"id":1,"x":[1,{"a")", Eof, "EOF"}, Case{R"({"id":1,"x":-)", Eof, "EOF"},
        Case{R"({"id":1,"x":1.)", Eof, "EOF"}, Case{R"({"id":1,"x":"\u00)", Eof, "EOF"},
        Case{"{\"id\":1,\"x\":\"\xc3", Eof, "EOF"}, Case{"[1,", Eof, "EOF"}, Case{"  ", Eof, "EOF"},
        // A fault met before the input runs out is final even though the value is incomplete.
        Case{R"({"id":1,"id":2)", Final, "duplicate field `id`"},
        Case{R"({"id":1,"x":trx)", Final, "expected ident"},
        Case{R"({"id":1 "x")", Final, "expected `,` or `}`"},
        Case{"{\"id\":1,\"x\":\"\xc3\x28\"}", Final, "invalid unicode code point"},
        Case{"{\"id\":1,\"x\":\"\xff\"}", Final, "invalid unicode code point"},
        Case{"{\"id\":1,\"x\":\"a\x01\"}", Final, "control character"},
        Case{R"({"id":1,"x":"\q"})", Final, "invalid escape"},
        Case{R"({"id":1,"x":"\ud800x"})", Final, "surrogate"},
        Case{R"({"id":01})", Final, "invalid number"},
        // Nesting: 127 levels read, a 128th fails; skipped members do not count.
        Case{nested(127), Ok,
             "TalvikResponse { id: 1, status: None, notification: None, params: Some(Array [" +
                 [] {
                   // Counts from 2 to 126, giving 125 arrays; with the one written in the
                   // surrounding text that makes the 126 that nested(127) produces. The bound has
                   // to change together with that argument.
                   std::string s;
                   for (int i = 2; i < 127; ++i) s += "Array [";
                   for (int i = 2; i < 127; ++i) s += "]";
                   return s;
                 }() +
                 "]), error: None }"},
        Case{nested(128), Final, "recursion limit exceeded"},
        Case{deep_skipped(5000), Ok,
             std::string("TalvikResponse { id: 1, status: None, ") + kAbsent}));

TEST(ReadResponseTest, ReadsConcatenatedValuesOneAtATime) {
  std::string in = " {\"id\":1}\n[2,null,null,null,null] {\"id\":3,\"st";
  std::size_t pos = 0;
  auto a = read_talvik_response(in, pos);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 1u);
  // The position stops right after the closing brace, at index 9, and leaves the newline for the
  // next read to skip.
  EXPECT_EQ(in[pos], '\n');
  auto b = read_talvik_response(in, pos);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 2u);
  std::size_t before = pos;
  auto c = read_talvik_response(in, pos);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().eof);
  // The third read skipped a space and consumed part of an object before running out, yet the
  // position is back at the end of the second value.
  EXPECT_EQ(pos, before);
}

// Written back, 1.0 keeps its fraction, the largest 64-bit integer keeps every digit, and the
// members z, a, m, big come out as a, big, m, z.
TEST(ReadResponseTest, ParamsKeepNumberKindsAndSortMembers) {
  std::string in = R"({"id":1,"params":{"z":1,"a":1.0,"m":-5,"big":18446744073709551615}})";
  std::size_t pos = 0;
  auto r = read_talvik_response(in, pos);
  ASSERT_TRUE(r);
  EXPECT_EQ(corvale_hems_rpc::compact_json(*r->params),
            R"({"a":1.0,"big":18446744073709551615,"m":-5,"z":1})");
}

TEST(ReadResponseTest, ErrorTextGivesLineAndColumn) {
  std::string in = "{\"id\":1,\n\"x\":?}";
  std::size_t pos = 0;
  auto r = read_talvik_response(in, pos);
  ASSERT_FALSE(r);
  // Columns count from 1 and restart after a newline: on the second line the quoted x takes
  // columns 1 to 3 and the colon 4, which puts the question mark at 5.
  EXPECT_EQ(r.error().message, "expected value at line 2 column 5");
}

}  // namespace
