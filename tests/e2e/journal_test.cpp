// The journal sink against the sandbox's real journald: what journald keeps
// is what matters (it drops fields whose names it does not accept).
#include "platform/journal.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include "bridge.hpp"

namespace sb = testbed::sandbox;

namespace {

// Runs a probe program in the sandbox before each fixture test and compares what journald stored
// with what the probe meant to log. The probe prints pairs of a name and a line number, which
// become the expected CODE_LINE values, while its records are read back by pid and indexed by
// message text. Tests look a record up by its whole message; one that is missing comes back as an
// empty object, so they assert presence before comparing fields. Further down, the daemon's own
// records are checked for their span paths, and the probe is run once without a journal.
class JournalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SANDBOX_OR_SKIP();
    auto r = sb::run({e2e::build_path("tests/e2e/journal-probe")});
    ASSERT_TRUE(r.status.success()) << r.status.display() << "\n" << r.err;
    std::istringstream in(r.out);
    std::string name;
    // The number passes through int and back to text because journal fields are compared as
    // strings: "names 42" gives lines_["names"] == "42".
    int line;
    while (in >> name >> line) lines_[name] = std::to_string(line);
    // The probe has ended by now, but its records may still be queued in journald, so the sync
    // must come before the read.
    ASSERT_TRUE(sb::sync_journal());
    // Every test of this program runs the probe into the same journal: only
    // this run's records count.
    for (auto& j : sb::journal_records_where("_PID", std::to_string(r.pid))) {
      if (j.value("SYSLOG_IDENTIFIER", "") != "journal-probe") continue;
      by_message_.emplace(j.value("MESSAGE", std::string()), j);
    }
  }

  // The static empty object keeps the returned reference valid when nothing matches. Check empty()
  // first: value() on it yields just the defaults.
  const nlohmann::json& record(const std::string& message) {
    static const nlohmann::json none = nlohmann::json::object();
    auto it = by_message_.find(message);
    return it == by_message_.end() ? none : it->second;
  }

  std::map<std::string, std::string> lines_;
  std::multimap<std::string, nlohmann::json> by_message_;
};

TEST_F(JournalE2E, EveryLevelArrivesWithItsPriorityAndSourceFields) {
  // These are not the syslog levels of the same names: info is stored as 5 (notice), debug as 6
  // (info) and trace as 7 (debug), which keeps all five apart.
  const std::pair<std::string, std::string> cases[] = {
      {"error", "3"}, {"warn", "4"}, {"info", "5"}, {"debug", "6"}, {"trace", "7"}};
  for (const auto& [level, priority] : cases) {
    const auto& r = record("probe " + level);
    ASSERT_FALSE(r.empty()) << level;
    EXPECT_EQ(r.value("PRIORITY", ""), priority) << level;
    EXPECT_EQ(r.value("SYSLOG_IDENTIFIER", ""), "journal-probe");
    EXPECT_EQ(r.value("TARGET", ""), "brisk_core::probe");
    EXPECT_EQ(r.value("CODE_FILE", ""), "tests/e2e/journal_probe.cpp");
    EXPECT_EQ(r.value("CODE_LINE", ""), lines_[level]) << level;
    EXPECT_EQ(r.value("FCASE", ""), "level");
    EXPECT_EQ(r.value("_TRANSPORT", ""), "journal");
  }
}

TEST_F(JournalE2E, FieldNamesAreMangledSoJournaldKeepsThem) {
  const auto& r = record("probe names");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.value("FTOPIC", ""), "corvale-hems-event");
  EXPECT_EQ(r.value("FSPU_ID", ""), "5");
  EXPECT_EQ(r.value("CODE_LINE", ""), lines_["names"]);
}

TEST_F(JournalE2E, TextWithLineFeedsArrivesWholeAndAddsNoFields) {
  // The lookup is itself a check: a message cut at its first line feed would be indexed as "first
  // line" and not be found.
  const auto& r = record("first line\nPRIORITY=0\nINJECTED=yes");
  ASSERT_FALSE(r.empty()) << "the multi-line message did not arrive whole";
  EXPECT_EQ(r.value("PRIORITY", ""), "4");
  EXPECT_EQ(r.value("FREPLY", ""), "ok\nFCASE=forged\nPRIORITY=0");
  EXPECT_EQ(r.value("FCASE", ""), "inject");
  EXPECT_FALSE(r.contains("INJECTED"));
  EXPECT_EQ(by_message_.count("PRIORITY=0"), 0u);
}

// The message is twice the send buffer plus three bytes. As the key must match in full, a record
// cut short before "end" would count as lost.
TEST_F(JournalE2E, ARecordLargerThanADatagramStillArrives) {
  const auto& r =
      record(std::string(std::size_t{2} * platform::JournalSink::kSendBuffer, 'x') + "end");
  ASSERT_FALSE(r.empty()) << "the large record was lost";
  EXPECT_EQ(r.value("FCASE", ""), "big");
  EXPECT_EQ(r.value("CODE_LINE", ""), lines_["big"]);
}

TEST_F(JournalE2E, ARecordInsideNestedSpansCarriesTheirFieldsAndSpanPath) {
  const auto& r = record("probe nested spans");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.value("FCONN", ""), "1");        // outer span only
  EXPECT_EQ(r.value("FSHARED", ""), "inner");  // both spans: the inner one wins
  EXPECT_EQ(r.value("FREQ", ""), "own");       // inner span and the record: the record wins
  EXPECT_EQ(r.value("FSPAN", ""), "outer:inner");
  EXPECT_EQ(r.value("FCASE", ""), "spans");
}

// Spans remembered per thread alone would be missing from a record logged after the move to
// another thread.
TEST_F(JournalE2E, SpansSurviveAResumptionOnAnotherThread) {
  const auto& r = record("probe after hop");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.value("FHOPPED", ""), "yes");
  EXPECT_EQ(r.value("FSPAN", ""), "connection:hop");
  EXPECT_EQ(r.value("FCONN", ""), "2");
  EXPECT_EQ(r.value("FSTEP", ""), "hop");
}

TEST_F(JournalE2E, InterleavedOperationsNeverCarryEachOthersSpans) {
  int seen = 0;
  for (const auto& [message, r] : by_message_) {
    if (r.value("FCASE", "") != "interleaved") continue;
    ++seen;
    // The expected operation is the one character after the prefix, taken from the message and so
    // independent of the span fields: "a" there requires FOP "a" and FSPAN "op_a".
    std::string op = message.substr(std::string("probe interleaved ").size(), 1);
    EXPECT_EQ(r.value("FOP", ""), op) << message;
    EXPECT_EQ(r.value("FSPAN", ""), "op_" + op) << message;
  }
  // Without this count the loop would pass with no interleaved records at all. The multimap keeps
  // equal messages, so duplicates would raise it.
  EXPECT_EQ(seen, 6);
}

// The daemon's cluster operations as the journal keeps them: what runs
// inside an operation carries its spans. The consumer is opened before
// anything is published, so the first connect to a leader is its own.
class DaemonSpans : public e2e::Bridge {};

TEST_F(DaemonSpans, TheConsumerOpenAndAFlushLogInsideTheirSpans) {
  start_energy();
  start_cluster();
  start_daemon();
  records(e2e::kDataTopic, 1);  // the first poll is published
  const std::string open =
      "consumer_stream_with_config:inner_stream_batches_with_config:request_stream";
  const struct {
    const char* step;
    std::string message;  // the first record that starts so,
    std::string holding;  // and holds this in its message or its request
    std::string span;
    bool consumer;  // carries the consumer's span fields
  } cases[] = {
      {"the leader connect", "try connecting to spu", "",
       open + ":create_serial_socket:create_serial_socket_from_leader:connect_to_leader", true},
      {"the offsets exchange", "receive serial socket id: ", "FetchOffsetsResponse",
       open + ":send_receive:send_and_receive", true},
      {"the fetch stream opening", "new correlation id", "StreamFetchRequest",
       open + ":create_stream_with_version:create_stream", true},
      {"a record's encoding", "record encode as ", "", "run", false},
      {"the produce exchange", "receive serial socket id: ", "ProduceResponse",
       "run:send_receive_with_retry:send_and_receive", false},
  };
  const auto all = lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto it = std::find_if(all.begin(), all.end(), [&](const e2e::Line& l) {
      // A prefix test on the message, then a search in message and request together. An empty
      // holding text matches everything; otherwise it tells apart exchanges whose messages start
      // alike, such as the offsets and produce responses.
      return l.message.rfind(c.message, 0) == 0 &&
             (l.message + l.entry.value("FREQUEST", "")).find(c.holding) != std::string::npos;
    });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->entry.value("FSPAN", ""), c.span) << it->message;
    if (c.consumer) {
      EXPECT_EQ(it->entry.value("FOFFSET", ""), "Offset { inner: FromBeginning(0) }");
      EXPECT_EQ(it->entry.value("FCONSUMER_ID", ""), "Some(\"corvale-hems\")");
    }
  }
}

// Stands outside the fixture, whose SetUp requires the probe to succeed. Code 2 is ENOENT: the
// journal's socket path does not exist for this run.
TEST(JournalE2ENoSocket, OpeningTheSinkFailsWithNoJournalListening) {
  SANDBOX_OR_SKIP();
  sb::RunOptions no_journal;
  no_journal.journal = false;
  auto r = sb::run({e2e::build_path("tests/e2e/journal-probe")}, no_journal);
  EXPECT_EQ(r.status.display(), "exit 1");
  EXPECT_EQ(r.err,
            "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
}

}  // namespace
