// Requests: the strict reader of command texts, the constructor, the wire
// text and the client's error texts.
#include <gtest/gtest.h>

#include "corvale_hems_rpc/error.hpp"
#include "corvale_hems_rpc/full_request.hpp"
#include "corvale_hems_rpc/talvik.hpp"

using namespace corvale_hems_rpc;
using nlohmann::json;

namespace {

// One command text with its outcome. An accepted text may leave the expectation empty, and then
// only success is checked; the deeply nested row does so, as its debug form would be unwieldy.
struct CommandCase {
  std::string text;
  bool ok;
  std::string expect;  // ok: the request's debug form; else a part of the error text
};

class ParseCommand : public ::testing::TestWithParam<CommandCase> {};

// Accepted texts are compared by their whole debug form, which covers id, method and params at
// once. Rejected ones need only contain the expected part, so rows need not spell out the line and
// column.
TEST_P(ParseCommand, Table) {
  const auto& c = GetParam();
  auto r = parse_rpc_request(c.text);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message;
    if (!c.expect.empty()) {
      EXPECT_EQ(r->debug(), c.expect);
    }
  } else {
    // Stops here if the text was accepted, since there would be no error to read below; the debug
    // form then shows what was read.
    ASSERT_FALSE(r) << r->debug();
    EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    // Every reader error ends with where it was met.
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
  }
}

// Builds a command whose deepest point is at the given level, counting the outer object as level
// 1. That is why both loops start at 1: for 3 levels, params is [[]]. The table uses it on both
// sides of the limit: 127 levels are read, 128 are refused.
std::string command_nested(int levels) {
  std::string s = R"({"method":"M","params":)";
  for (int i = 1; i < levels; ++i) s += '[';
  for (int i = 1; i < levels; ++i) s += ']';
  return s + "}";
}

// Here the count covers the arrays alone, and they sit under a member that the request does not
// know. The 10000 levels in the table must be accepted, so skipping an unknown value is not bound
// by the nesting limit that applies to params.
std::string command_deep_skipped(int levels) {
  std::string s = R"({"method":"M","x":)";
  for (int i = 0; i < levels; ++i) s += '[';
  for (int i = 0; i < levels; ++i) s += ']';
  return s + "}";
}

// A repeated known member is an error, but a repeated unknown one is ignored. A method containing
// any escape is refused, even one for a plain dot, because the reader wants text it can borrow
// from the input unchanged. In array form, too few elements give a length error and too many give
// "trailing characters". Tests are named by index, so a row inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParseCommand,
    ::testing::Values(
        CommandCase{R"({"id":7,"method":"X.Y","params":{"b":1,"a":2}})", true,
                    "RpcRequest { id: Some(7), method: \"X.Y\", params: Some(Object {\"a\": "
                    "Number(2), \"b\": Number(1)}) }"},
        CommandCase{" \t\r\n{\"method\":\"X.Y\"}\n ", true,
                    "RpcRequest { id: None, method: \"X.Y\", params: None }"},
        CommandCase{R"({"method":"X.Y","id":null,"params":null})", true,
                    "RpcRequest { id: None, method: \"X.Y\", params: None }"},
        CommandCase{R"({"jsonrpc":"2.0","method":"X.Y"})", true,
                    "RpcRequest { id: None, method: \"X.Y\", params: None }"},
        CommandCase{R"([null,"X.Y",[1]])", true,
                    "RpcRequest { id: None, method: \"X.Y\", params: Some(Array [Number(1)]) }"},
        CommandCase{R"([3,"X.Y",null])", true,
                    "RpcRequest { id: Some(3), method: \"X.Y\", params: None }"},
        CommandCase{"", false, "EOF while parsing a value"},
        CommandCase{"   ", false, "EOF while parsing a value"},
        CommandCase{R"({"id":1})", false, "missing field `method`"},
        CommandCase{R"({"method":"A","method":"B"})", false, "duplicate field `method`"},
        CommandCase{R"({"method":"A","x":1,"x":2})", true,
                    "RpcRequest { id: None, method: \"A\", params: None }"},
        CommandCase{R"({"method":"A","params":1,"params":2})", false, "duplicate field `params`"},
        CommandCase{R"([1,"X.Y"])", false,
                    "invalid length 2, expected struct RpcRequest with 3 elements"},
        CommandCase{R"([1,"X.Y",null,4])", false, "trailing characters"},
        CommandCase{R"({"method":"X.Y"}{"method":"X.Y"})", false, "trailing characters"},
        CommandCase{R"({"method":"X.Y"} x)", false, "trailing characters"},
        CommandCase{R"({"method":"X\u002eY"})", false, "expected a borrowed string"},
        CommandCase{R"({"method":"X\"Y"})", false, "expected a borrowed string"},
        CommandCase{R"({"method":null})", false, "invalid type: null, expected a borrowed string"},
        CommandCase{R"({"method":5})", false, "expected a borrowed string"},
        CommandCase{R"({"id":"1","method":"X.Y"})", false,
                    "invalid type: string \"1\", expected u64"},
        CommandCase{R"({"id":-1,"method":"X.Y"})", false, "invalid value"},
        CommandCase{R"("X.Y")", false, "expected struct RpcRequest"},
        CommandCase{"7", false, "expected struct RpcRequest"},
        CommandCase{R"({"method":"X.Y")", false, "EOF while parsing an object"},
        CommandCase{"not json", false, "expected"}, CommandCase{command_nested(127), true, ""},
        CommandCase{command_nested(128), false, "recursion limit exceeded"},
        CommandCase{command_deep_skipped(10000), true,
                    "RpcRequest { id: None, method: \"M\", params: None }"}),
    [](const auto& info) { return std::to_string(info.index); });

// The table shows only that 127 levels are accepted; this test walks the result to show that none
// were cut off.
TEST(ParseCommandTest, DeepParamsAreKept) {
  auto r = parse_rpc_request(command_nested(127));
  ASSERT_TRUE(r);
  int depth = 0;
  const json* j = &*r->params;
  // The innermost array is empty and ends the loop uncounted. With 127 levels there are 126
  // arrays, so depth stops at 125 and the check adds the last one.
  while (j->is_array() && !j->empty()) {
    ++depth;
    j = &(*j)[0];
  }
  EXPECT_EQ(depth + 1, 126);  // params hold levels 2..127
}

// Leaving params out is allowed, but passing an explicit JSON null is not. This differs from the
// command reader, which takes a null params member as absent.
TEST(NewRpcRequestTest, ParamsMustBeAbsentOrAnObject) {
  EXPECT_TRUE(new_rpc_request("M"));
  EXPECT_TRUE(new_rpc_request("M", json::object({{"a", 1}})));
  for (json bad : {json::array({1, 2}), json(nullptr), json(true), json(5), json("x")}) {
    auto r = new_rpc_request("M", bad);
    ASSERT_FALSE(r);
    // The error hands back the refused value unchanged, so the caller can report it.
    EXPECT_EQ(r.error().params, bad);
  }
  // The result is a temporary, so the error is copied out of it before both texts are checked.
  auto e = new_rpc_request("M", json::array({1, 2})).error();
  EXPECT_EQ(e.display(), "Invalid RPC Request parameters (not a string->value map): M:[1,2]");
  EXPECT_EQ(e.debug(), "InvalidParams(\"M\", Array [Number(1), Number(2)])");
}

// The wire text has a fixed member order (id, method, params, token), and absent params or token
// are written as null, not left out. Comparing whole strings pins this down along with the absence
// of spaces.
TEST(FullRpcRequestTest, WireText) {
  FullRpcRequest hello{1, "JSONRPC.Hello", json::object({{"locale", "de_DE"}}), std::nullopt};
  EXPECT_EQ(hello.to_json(),
            R"({"id":1,"method":"JSONRPC.Hello","params":{"locale":"de_DE"},"token":null})");
  EXPECT_EQ(hello.debug(),
            "FullRpcRequest { id: 1, method: \"JSONRPC.Hello\", params: Some(Object {\"locale\": "
            "String(\"de_DE\")}), token: None }");

  // Absent params appear as null on the wire but as None in the debug form.
  FullRpcRequest poll{2, "Energy.GetPowerBalance", std::nullopt, std::nullopt};
  EXPECT_EQ(poll.to_json(),
            R"({"id":2,"method":"Energy.GetPowerBalance","params":null,"token":null})");
  EXPECT_EQ(
      poll.debug(),
      "FullRpcRequest { id: 2, method: \"Energy.GetPowerBalance\", params: None, token: None }");

  // Escapes, sorted members at every depth, number kinds kept, u64 max.
  auto params =
      parse_rpc_request(
          "{\"method\":\"m\",\"params\":{\"z\":{\"b\":1,\"a\":[1.0,-1]},\"a\":\"q\\\"\\\\\\b\\t\\n"
          "\\f\\r\\u0001\\u007f\xc3\xa9\",\"u\":18446744073709551615}}")
          ->params;
  // The params come from parsed text, so the test also covers the way from reader to writer: 1.0
  // must not turn into 1, and the largest u64 must not pass through a double. The id is that same
  // maximum, and the quote in the method shows that method names are escaped too.
  FullRpcRequest odd{18446744073709551615ull, "a\"b", params, std::string("secret-token")};
  // Of the two control characters given as escapes, U+0001 is written as an escape again, while
  // U+007F goes out as the raw byte, as does the two-byte UTF-8 character.
  EXPECT_EQ(
      odd.to_json(),
      "{\"id\":18446744073709551615,\"method\":\"a\\\"b\",\"params\":{\"a\":\"q\\\"\\\\\\b\\t\\n"
      "\\f\\r\\u0001\x7f\xc3\xa9\",\"u\":18446744073709551615,\"z\":{\"a\":[1.0,-1],\"b\":1}},"
      "\"token\":\"secret-token\"}");
  // The token never shows in a debug form.
  EXPECT_EQ(odd.debug().find("secret"), std::string::npos);
  // The placeholder still tells a request with a token from one without, which shows None.
  EXPECT_NE(odd.debug().find("token: Some(<redacted>)"), std::string::npos);
}

// Each kind of client error has a display text for people and a debug text that names the kind and
// wraps the debug form of what it carries. A carried string is bare in the first and quoted in the
// second. Both texts are compared in full, so any rewording must be made here too.
TEST(RpcClientErrorTest, Texts) {
  TalvikResponse reply{
      4, corvale_hems_rpc::ResponseStatus::Error, std::nullopt, std::nullopt, std::string("bad"),
      {}};
  // The error is held by value, so a row does not depend on the temporaries it was built from.
  struct Row {
    RpcClientError e;
    std::string display, debug;
  } rows[] = {
      {RpcClientError::timeout(), "Writing/Reading with Tavlik Timeout", "Timeout"},
      {RpcClientError::connection_attempts_exceeded(), "Failed to connect to Talvik in 10 attempts",
       "ConnectionAttemptsExceeded"},
      {RpcClientError::response(reply),
       "Response Error: TalvikResponse { id: 4, status: Some(Error), notification: None, params: "
       "None, error: Some(\"bad\") }",
       "Response(TalvikResponse { id: 4, status: Some(Error), notification: None, params: None, "
       "error: Some(\"bad\") })"},
      {RpcClientError::invalid_request(new_rpc_request("M", json::array({1, 2})).error()),
       "Invalid Request: Invalid RPC Request parameters (not a string->value map): M:[1,2]",
       "InvalidRequest(InvalidParams(\"M\", Array [Number(1), Number(2)]))"},
      {RpcClientError::queue_send_error("sending on a closed channel"),
       "Queue Send Error, no receiver left: sending on a closed channel",
       "QueueSendError(\"sending on a closed channel\")"},
      {RpcClientError::json(JsonError{"missing field `uuid`", false}),
       "JSON Error: missing field `uuid`",
       "Json(Error { message: \"missing field `uuid`\", eof: false })"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run shows all the texts that
  // differ.
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.display(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
  }
}

}  // namespace
