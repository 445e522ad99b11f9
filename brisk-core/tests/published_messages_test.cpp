/*
 * Checks the exact text that reply_message, code_challenge_message and rfc3339_utc produce, and
 * the log line left when a message is refused. Replies start as text, pass through received() to
 * become a TalvikResponse, and are then compared byte for byte with the published form. Numbers
 * that need not keep their spelling are compared by value instead. The refusal tests capture the
 * log before the call and expect exactly one error record.
 */
#include "brisk_core/published_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/log_capture.hpp"

namespace brisk_core {
namespace {

using corvale_hems_rpc::TalvikResponse;
using platform::log::Level;
using namespace std::chrono;

// Reads a reply as the energy-server client does, so "as received" means
// what its reader makes of the text.
TalvikResponse received(const std::string& text) {
  // The read position starts at the beginning of the text. A failed read is a non-fatal failure
  // here, so the caller goes on with a default reply and usually fails again on its own
  // comparison.
  std::size_t pos = 0;
  auto r = corvale_hems_rpc::read_talvik_response(text, pos);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : TalvikResponse{};
}

// One row: the text as it arrives, the serial number to add, and the whole text expected out.
struct ReplyCase {
  const char* name;
  std::string received;
  std::string serial;
  std::string published;
};

TEST(ReplyMessage, MembersSortedByByteOrderWithTheSerialNumber) {
  const ReplyCase cases[] = {
      {"nested objects sorted at every depth",
       R"({"status":"success","id":7,"params":{"b":1,"a":{"z":[{"y":0,"x":1}],"c":2}}})", "SN1",
       R"({"id":7,"params":{"a":{"c":2,"z":[{"x":1,"y":0}]},"b":1},"sn":"SN1","status":"success"})"},
      {"notification", R"({"id":0,"notification":"Energy.PowerChanged"})", "SN1",
       R"({"id":0,"notification":"Energy.PowerChanged","sn":"SN1"})"},
      {"null params left out", R"({"id":3,"params":null,"status":"success"})", "SN1",
       R"({"id":3,"sn":"SN1","status":"success"})"},
      {"error first, status last", R"({"status":"error","error":"boom","id":4})", "SN1",
       R"({"error":"boom","id":4,"sn":"SN1","status":"error"})"},
      {"unauthorized", R"({"id":5,"status":"unauthorized"})", "SN1",
       R"({"id":5,"sn":"SN1","status":"unauthorized"})"},
      {"empty serial number kept", R"({"id":1})", "", R"({"id":1,"sn":""})"},
      {"byte order, not letter order", R"({"id":1,"params":{"b":1,"B":2,"\u00e9":3,"_":4}})", "S",
       "{\"id\":1,\"params\":{\"B\":2,\"_\":4,\"b\":1,\"\xC3\xA9\":3},\"sn\":\"S\"}"},
      {"integers exact to 64 bits",
       R"({"id":18446744073709551615,"params":[18446744073709551615,-9223372036854775808,0,-1]})",
       "S",
       R"({"id":18446744073709551615,"params":[18446744073709551615,-9223372036854775808,0,-1],"sn":"S"})"},
      {"escapes", R"({"id":1,"params":"q\" b\\ \b\t\n\f\r \u0001\u001f / \u007f \u00fc \u20ac"})",
       "a\"\n",
       "{\"id\":1,\"params\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xC3\xBC "
       "\xE2\x82\xAC\",\"sn\":\"a\\\"\\n\"}"},
      {"other values as they came", R"({"id":2,"params":[true,false,null,"",[],{}]})", "S",
       R"({"id":2,"params":[true,false,null,"",[],{}],"sn":"S"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = reply_message(received(c.received), c.serial);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.published);
  }
}

TEST(ReplyMessage, OtherNumbersReadBackToTheSameValue) {
  // These are fractions, the extremes of double, and integers just outside 64 bits:
  // 18446744073709551616 is 2^64 and -9223372036854775809 is one below the smallest signed value.
  // Spelling may change on the way, as "1E2" can be written another way, so the text is parsed
  // again and the values compared.
  for (const char* number :
       {"0.1", "-2.5e-300", "1.7976931348623157e308", "5e-324", "123456789012345678901234",
        "18446744073709551616", "-9223372036854775809", "-0.0", "3.0", "2.317", "1E2"}) {
    const std::string literal = number;
    SCOPED_TRACE(literal);
    const auto in = received(R"({"id":1,"params":[)" + literal + "]}");
    const auto text = reply_message(in, "S");
    ASSERT_TRUE(text);
    const auto back = nlohmann::json::parse(*text)["params"][0];
    const double want = nlohmann::json::parse(literal).get<double>();
    EXPECT_EQ(back.get<double>(), want);
    // -0.0 == 0.0 is true, so the comparison above would not notice a lost sign.
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(want));
  }
}

TEST(ReplyMessage, TextThatIsNotUtf8IsRefusedWithItsLine) {
  TalvikResponse r;
  r.id = 1;
  // The byte 0xFF never occurs in UTF-8. It is put straight into the reply, so the refusal tested
  // is that of writing the text, not of reading it.
  r.params = nlohmann::json("bad \xFF byte");
  auto log = platform::log::CaptureSink::install();
  EXPECT_FALSE(reply_message(r, "S"));
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, "brisk_core::fluvio");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(records[0].message.rfind("Error serializing response: ", 0), 0u) << records[0].message;
}

// Midnight UTC; the cases below add a time of day to it.
const auto kMarch1 = sys_days{2025y / March / 1};

// The order here is id, sn, timestamp, message, not the sorted order that replies use. The id
// given is 2^32-1, the largest that 32 bits hold.
TEST(CodeChallengeMessage, FixedMemberOrderAndTheChallengeEscaped) {
  const auto text =
      code_challenge_message("say \"hi\"\nnow", "SN1", 4294967295u, kMarch1 + 12h + 250ms);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":4294967295,"sn":"SN1","timestamp":"2025-03-01T12:00:00.250Z",)"
                   R"("message":"say \"hi\"\nnow"})");
}

TEST(CodeChallengeMessage, TimestampFractionHasZeroThreeSixOrNineDigits) {
  // The fraction grows in groups of three digits and keeps the zeros inside a group: 120us gives
  // ".000120", not ".00012". The 1969 case lies 3599.5 s before the epoch, so the seconds must be
  // rounded down to -3600, leaving a fraction of +0.5; rounding towards zero would give a wrong
  // second and a negative fraction.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {kMarch1 + 12h, "2025-03-01T12:00:00Z"},
      {kMarch1 + 12h + 250ms, "2025-03-01T12:00:00.250Z"},
      {kMarch1 + 23h + 59min + 59s + 1ms, "2025-03-01T23:59:59.001Z"},
      {kMarch1 + 1us, "2025-03-01T00:00:00.000001Z"},
      {kMarch1 + 120us, "2025-03-01T00:00:00.000120Z"},
      {kMarch1 + 7ns, "2025-03-01T00:00:00.000000007Z"},
      {kMarch1 + 999'999'999ns, "2025-03-01T00:00:00.999999999Z"},
      {sys_days{2024y / February / 29} + 1s, "2024-02-29T00:00:01Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{1969y / December / 31} + 23h + 500ms, "1969-12-31T23:00:00.500Z"},
      {sys_days{2200y / December / 31}, "2200-12-31T00:00:00Z"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(rfc3339_utc(t), expected);
}

TEST(CodeChallengeMessage, RefusalsLogTheirLineChallengeFirst) {
  struct Case {
    const char* challenge;
    const char* serial;
    const char* line;
  };
  // With both values empty, only the challenge is reported, which fixes the order of the checks.
  const Case cases[] = {
      {"", "SN1", "Claim for Code Challenge cannot be empty"},
      {"", "", "Claim for Code Challenge cannot be empty"},
      {"c", "", "Serial number (sn) cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.challenge) + "|" + c.serial);
    // Installed anew for each case, so that the count of one covers this call alone.
    auto log = platform::log::CaptureSink::install();
    EXPECT_FALSE(code_challenge_message(c.challenge, c.serial));
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, "brisk_core::fluvio");
    EXPECT_EQ(records[0].message, c.line);
  }
}

TEST(CodeChallengeMessage, EachMessageDrawsAFreshIdAndTakesTheTimeNow) {
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 64; ++i) {
    const auto before = system_clock::now();
    const auto text = code_challenge_message("c", "S");
    const auto after = system_clock::now();
    ASSERT_TRUE(text);
    const auto j = nlohmann::json::parse(*text);
    ids.insert(j["id"].get<std::uint64_t>());
    const std::string stamp = j["timestamp"];
    // The first 19 characters, up to the seconds, have a fixed width, so comparing them as strings
    // compares the times. The fraction varies in length and is cut off.
    EXPECT_GE(stamp.substr(0, 19), rfc3339_utc(before).substr(0, 19));
    EXPECT_LE(stamp.substr(0, 19), rfc3339_utc(after).substr(0, 19));
  }
  // 64 draws of 32 bits: a repeat is a broken generator, not bad luck.
  EXPECT_GT(ids.size(), 60u);
}

}  // namespace
}  // namespace brisk_core
