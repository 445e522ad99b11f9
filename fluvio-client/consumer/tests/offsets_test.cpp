/*
 * Checks offset bookkeeping in two halves. The first drives an OffsetManager with a clock set by
 * the test and no task behind it, so the messages left in the channel, the offsets in its store
 * and the captured log show what it decided. The second runs offset_update_task against a
 * simulated leader and compares the requests that arrive with the messages queued. The channel
 * joins the two: records and the manager's release put commits in, the task takes them out. Tests
 * that wait for the task's end must first queue FetchEnded or let go of every sender.
 */
#include "fluvio/consumer/offsets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/codec/offsets.hpp"
#include "platform/log_capture.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {
// What a partition's offset channel received, in order, as text.
std::vector<std::string> drain(const OffsetReceiver& rx) {
  std::vector<std::string> out;
  // Takes without waiting, so it sees only what is queued at the call. It also empties the
  // channel, and a later call returns only what was added since; the table relies on this to tell
  // the steps' messages from the release's.
  for (;;) {
    auto m = rx.try_recv();
    if (!m) return out;
    if (auto* f = std::get_if<Flush>(&*m))
      out.push_back("Flush(" + std::to_string(f->offset) + ")");
    else if (auto* l = std::get_if<LastOffset>(&*m))
      out.push_back("LastOffset(" + std::to_string(l->offset) + ")");
    else
      out.push_back("FetchEnded");
  }
}

// Gives "LEVEL message" for the records of one target, in order. Callers compare the whole list,
// so an unexpected extra line of that target fails a test just as a missing one does.
std::vector<std::string> lines(const CaptureSink& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.target == target)
      out.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
  return out;
}

// One record handed to the manager, with the clock set to `now` just before.
struct Step {
  std::uint64_t now;  // the wall clock, whole seconds
  std::int64_t offset;
};

// One row: the steps are played and the state and queue compared, then the manager is destroyed
// and the queue and log compared again.
struct Case {
  const char* name;
  OffsetCommitMode mode;
  std::vector<Step> steps;
  // Here -1 stands for no offset yet. In Auto mode a record moves `comitted` to the previous
  // `seen` before `seen` takes the new offset, as a record counts as done when the next one comes:
  // 5, 6, 7, 8 leave 8 and 7.
  std::int64_t seen, comitted, flushed;    // after the steps
  std::vector<std::string> queued;         // by the steps
  bool task_gone_before_release;           // the offset task ended first
  std::vector<std::string> release_queue;  // by the release
  // Compared with everything the stream target logged since the row began, so a line logged during
  // the steps would show up here too.
  std::vector<std::string> release_log;
};

// Shared by rows that end with `seen` at 7. The release raises `comitted` to `seen` before the
// line is written, so it reads 7 here even where the row expects 6 after its steps.
const char* kStore77 =
    "INFO offsets flushed on drop, with: OffsetLocalStore { seen: 7, comitted: 7, flushed: -1 }";

// Flush period 10 s; the clock starts at 1000. No leader answers here, so
// `flushed` (what a leader accepted) stays -1 throughout; the offset task's
// tests below show it move.
const Case kCases[] = {
    {"first record: due at once but nothing to flush",
     OffsetCommitMode::Auto,
     {{1000, 5}},
     5,
     -1,
     -1,
     {},
     false,
     {"Flush(5)"},
     {"INFO offsets flushed on drop, with: OffsetLocalStore { seen: 5, comitted: 5, flushed: -1 "
      "}"}},
    {"5, 6, 7 in the period, 8 after it flushes 7",
     OffsetCommitMode::Auto,
     {{1000, 5}, {1001, 6}, {1005, 7}, {1010, 8}},
     8,
     7,
     -1,
     {"Flush(7)"},
     false,
     {"Flush(8)"},
     {"INFO offsets flushed on drop, with: OffsetLocalStore { seen: 8, comitted: 8, flushed: -1 "
      "}"}},
    {"not yet a period: no flush",
     OffsetCommitMode::Auto,
     {{1000, 5}, {1001, 6}, {1009, 7}},
     7,
     6,
     -1,
     {},
     false,
     {"Flush(7)"},
     {kStore77}},
    {"release with 7/6/6 flushes 7",
     OffsetCommitMode::Auto,
     {{1000, 5}, {1000, 6}, {1010, 7}},
     7,
     6,
     -1,
     {"Flush(6)"},
     false,
     {"Flush(7)"},
     {kStore77}},
    {"a lower offset keeps seen and still sets comitted",
     OffsetCommitMode::Auto,
     {{1000, 7}, {1000, 3}},
     7,
     7,
     -1,
     {},
     false,
     {"Flush(7)"},
     {kStore77}},
    {"release after the offset task ended",
     OffsetCommitMode::Auto,
     {{1000, 5}, {1000, 6}, {1010, 7}},
     7,
     6,
     -1,
     {"Flush(6)"},
     true,
     {},
     {"WARN flush on drop failed: sending into a closed channel",
      "INFO offsets flushed on drop, with: OffsetLocalStore { seen: 7, comitted: 7, flushed: -1 "
      "}"}},
    {"nothing consumed: nothing queued",
     OffsetCommitMode::Auto,
     {},
     -1,
     -1,
     -1,
     {},
     false,
     {},
     {"INFO offsets flushed on drop, with: OffsetLocalStore { seen: -1, comitted: -1, flushed: -1 "
      "}"}},
    {"manual: seen only, silent release",
     OffsetCommitMode::Manual,
     {{1000, 5}, {2000, 9}, {3000, 4}},
     9,
     -1,
     -1,
     {},
     false,
     {},
     {}},
    {"none: no bookkeeping", OffsetCommitMode::None, {{1000, 5}}, -1, -1, -1, {}, false, {}, {}},
};

// Each row gets its own log capture, channel, clock and manager, so no row depends on the ones
// before it.
TEST(OffsetBookkeeping, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto log = CaptureSink::install();
    auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
    // The manager's clock function holds a share of this value, so it stays valid for as long as
    // the manager keeps the function.
    auto now = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto m = std::make_unique<OffsetManager>(c.mode, 10s, tx, [now] { return now->load(); });
    { auto released = std::move(tx); }
    for (const auto& s : c.steps) {
      now->store(s.now);
      m->on_record(s.offset);
    }
    // Must be read before the release, which changes `comitted` and destroys the store.
    EXPECT_EQ(m->store().seen(), c.seen);
    EXPECT_EQ(m->store().comitted(), c.comitted);
    EXPECT_EQ(m->store().flushed(), c.flushed);
    EXPECT_EQ(drain(rx), c.queued);
    // Held in an optional so that the receiver can be destroyed ahead of the manager. That closes
    // the channel, and the final commit then fails with the closed channel warning.
    std::optional<OffsetReceiver> kept(std::move(rx));
    if (c.task_gone_before_release) kept.reset();
    // The release itself: destroying the manager in Auto mode queues a commit of `seen`, if there
    // is one, and logs the store.
    m.reset();
    // With the receiver gone there is no queue left to look at, so only the log is compared for
    // such a row.
    if (kept) {
      EXPECT_EQ(drain(*kept), c.release_queue);
    }
    // Read after the release and after the drain above has dropped the queued Flush unanswered,
    // which is why `flushed` is still -1 in the line.
    EXPECT_EQ(lines(*log, kStreamTarget), c.release_log);
  }
}

// The first record starts the period at 1000. At 1009 only 9 of the 10 seconds have passed, so the
// second record makes no attempt and last_flush stays.
TEST(OffsetBookkeeping, ExampleStateAfterFirstRecordAndThePeriod) {
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  // Declared before the manager, whose clock reads it by reference, so it is destroyed after the
  // manager.
  std::atomic<std::uint64_t> now{1000};
  OffsetManager m(OffsetCommitMode::Auto, 10s, tx, [&] { return now.load(); });
  m.on_record(5);
  EXPECT_EQ(m.last_flush(), 1000u);  // the attempt counts, though nothing was sent
  now = 1009;
  m.on_record(6);
  EXPECT_EQ(m.last_flush(), 1000u);
}

// The clock counts whole seconds, so a period of 1.5 s is first reached at 2 s: nothing at 1001, a
// flush at 1002. That flush names 3, the record before the one that triggered it.
TEST(OffsetBookkeeping, FractionalPeriodNeedsAWholeSecondMore) {
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  std::atomic<std::uint64_t> now{1000};
  OffsetManager m(OffsetCommitMode::Auto, 1500ms, tx, [&] { return now.load(); });
  m.on_record(1);
  m.on_record(2);
  now = 1001;
  m.on_record(3);  // 1 s < 1.5 s rounded up to 2 s
  EXPECT_TRUE(drain(rx).empty());
  now = 1002;
  m.on_record(4);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"Flush(3)"});
}

TEST(OffsetBookkeeping, FullChannelWarnsAndWaitsAnotherPeriod) {
  auto log = CaptureSink::install();
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(1);
  // Takes the only slot and is never received, so each later send finds the channel full.
  ASSERT_TRUE(tx.try_send(FetchEnded{}));
  std::atomic<std::uint64_t> now{1000};
  OffsetManager m(OffsetCommitMode::Auto, 10s, tx, [&] { return now.load(); });
  m.on_record(1);
  m.on_record(2);
  now = 1010;
  m.on_record(3);
  EXPECT_TRUE(log->contains(Level::Warn, "auto flush failed: sending into a full channel"));
  EXPECT_EQ(m.store().flushed(), -1);
  // A failed attempt also restarts the period, so a full channel brings one warning a period and
  // not one for each record.
  EXPECT_EQ(m.last_flush(), 1010u);
  // An explicit flush request hands the same failure to its caller as an error.
  EXPECT_EQ(m.request_offset_flush().error().display(), "sending into a full channel");
}

// The clock falls from 1000 to 10, before the last attempt. Were that taken as not yet due,
// commits would stop until the clock had passed 1010 again.
TEST(OffsetBookkeeping, WrappedClockCountsAsDue) {
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  std::atomic<std::uint64_t> now{1000};
  OffsetManager m(OffsetCommitMode::Auto, 10s, tx, [&] { return now.load(); });
  m.on_record(1);
  m.on_record(2);
  now = 10;  // the wall clock went back
  m.on_record(3);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"Flush(2)"});
}

// A limit holds the periodic and the final commit back at the last offset
// the user is done with; lifted, the final commit catches up with `seen`.
TEST(OffsetBookkeeping, TheLimitHoldsBackPeriodicAndFinalCommits) {
  for (const bool lifted : {false, true}) {
    SCOPED_TRACE(lifted ? "lifted before the release" : "kept at the release");
    auto log = CaptureSink::install();
    auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
    std::atomic<std::uint64_t> now{1000};
    auto m = std::make_unique<OffsetManager>(OffsetCommitMode::Auto, 10s, tx,
                                             [&] { return now.load(); });
    m->limit_commits(5);
    for (std::int64_t offset : {5, 6, 7}) m->on_record(offset);
    now = 1010;
    // The period has passed and `comitted` would be 7 without a limit; the limit of 5 makes the
    // flush name 5.
    m->on_record(8);
    EXPECT_EQ(drain(rx), std::vector<std::string>{"Flush(5)"});
    // Raising the limit queues nothing by itself. It shows only at the release, which commits 6,
    // or 8 when the limit is lifted first.
    m->limit_commits(6);
    if (lifted) m->limit_commits(std::nullopt);
    m.reset();
    EXPECT_EQ(drain(rx), std::vector<std::string>{lifted ? "Flush(8)" : "Flush(6)"});
    EXPECT_EQ(lines(*log, kStreamTarget),
              std::vector<std::string>{
                  std::string("INFO offsets flushed on drop, with: OffsetLocalStore { seen: 8, ") +
                  (lifted ? "comitted: 8, flushed: -1 }" : "comitted: 6, flushed: -1 }")});
  }
}

// The offset task against a simulated leader.
class OffsetTask : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    // The handlers look at the flags on each request, so a test can choose the leader's behaviour
    // after SetUp has run.
    sim.on(codec::api_key::kUpdateOffsets, [this](const auto& c, const testbed::SimRequest& r) {
      if (fail_updates) return c->close();
      c->reply_message(r, codec::UpdateOffsetsResponse{});
    });
    sim.on(codec::api_key::kUpdateConsumerOffset,
           [this](const auto& c, const testbed::SimRequest& r) {
             if (silent_commits) return;  // the exchange times out
             auto req = testbed::decode_request<codec::UpdateConsumerOffsetRequest>(r);
             codec::UpdateConsumerOffsetResponse resp;
             // The answer repeats the offset asked for, also when the commit is refused: the error
             // code alone tells the two apart.
             resp.offset = req ? req->offset : 0;
             if (refuse_commits) resp.error_code = codec::ErrorCode(codec::ErrorKind::Other, "no");
             c->reply_message(r, resp);
           });
  }

  // Opens a new connection to the simulated leader on each call. `wait` is how long an exchange
  // may take, which the timeout test shortens.
  transport::RequestSocket request_socket(std::chrono::milliseconds wait = 20s) {
    auto n = rt.run(connect_to(sim.address(), wait));
    EXPECT_TRUE(n);
    auto mux = transport::new_multiplexer(std::move(n->socket), n->config->multiplexer_options());
    return transport::RequestSocket(n->versions, std::move(mux), n->config);
  }
  // Runs the task of `session` over a channel that holds `messages` and then
  // ends, to its end.
  void run_over(const transport::RequestSocket& socket, std::vector<OffsetTaskMessage> messages,
                std::uint32_t session) {
    auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    for (auto& m : messages) ASSERT_TRUE(tx.try_send(std::move(m)));
    // All messages are queued before the task starts. The test then drops its own ends, so the
    // task drains the queue, finds the channel ended and finishes; with a sender kept it would
    // wait for more.
    auto done = rt.start(offset_update_task(socket, rx, session));
    { auto released = std::move(rx); }
    { auto released = std::move(tx); }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }

  // Read by the peer's handlers: they outlive the peer.
  std::atomic<bool> fail_updates{false};
  std::atomic<bool> silent_commits{false};
  std::atomic<bool> refuse_commits{false};
  std::shared_ptr<CaptureSink> log;
  testbed::SimPeer sim;
  // Declared last and so destroyed first: the client side goes before the peer and the log it
  // uses.
  TestRuntime rt;
};

TEST_F(OffsetTask, ReportsPositionsCommitsFlushesAndEndsWhenTheSendersGo) {
  auto socket = request_socket();
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  ASSERT_TRUE(tx.try_send(LastOffset{10}));
  ASSERT_TRUE(tx.try_send(Flush{7}));
  ASSERT_TRUE(tx.try_send(LastOffset{12}));
  auto done = rt.start(offset_update_task(socket, rx, 42));
  { auto released = std::move(rx); }
  {
    auto released = std::move(tx);  // the channel ends once drained
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);

  std::vector<std::pair<std::uint16_t, std::string>> seen;
  for (;;) {
    // The task has ended, so its requests are already sent; a second without another one ends the
    // loop. Requests of other kinds are passed over.
    auto r = sim.next_request(1s);
    if (!r) break;
    if (r->api_key == codec::api_key::kUpdateOffsets) {
      auto req = testbed::decode_request<codec::UpdateOffsetsRequest>(*r);
      ASSERT_TRUE(req);
      ASSERT_EQ(req->offsets.size(), 1u);
      EXPECT_EQ(r->client_id, "fluvio");
      seen.push_back({r->api_key, std::to_string(req->offsets[0].offset) + "/" +
                                      std::to_string(req->offsets[0].session_id)});
    } else if (r->api_key == codec::api_key::kUpdateConsumerOffset) {
      auto req = testbed::decode_request<codec::UpdateConsumerOffsetRequest>(*r);
      ASSERT_TRUE(req);
      seen.push_back(
          {r->api_key, std::to_string(req->offset) + "/" + std::to_string(req->session_id)});
    }
  }
  // LastOffset goes out as request 1005 and Flush as 1006, in the order queued and each with the
  // task's session 42.
  const std::vector<std::pair<std::uint16_t, std::string>> want = {
      {1005, "10/42"}, {1006, "7/42"}, {1005, "12/42"}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(log->contains(Level::Debug, "stream to server channel closed: RecvError"));
  EXPECT_TRUE(log->contains(Level::Debug, "offset fetch update loop end"));
  EXPECT_TRUE(log->contains(Level::Debug, "flush offset request"));
  EXPECT_TRUE(log->contains(Level::Debug, "Sending offset update request:"));
}

TEST_F(OffsetTask, FetchEndedEndsTheTaskAndLaterFlushesFail) {
  auto socket = request_socket();
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  ASSERT_TRUE(tx.try_send(FetchEnded{}));
  // The test keeps its sender, so only the FetchEnded message can end the task. It drops its
  // receiver, so the task holds the last one and the channel closes with it, as the Flush below
  // finds.
  auto done = rt.start(offset_update_task(socket, rx, 1));
  { auto released = std::move(rx); }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(log->contains(Level::Debug, "fetch last is end, terminating"));
  auto sent = tx.try_send(Flush{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, platform::TrySendErrorKind::Closed);
}

// The stream ended right behind a response: the position the task took
// with the response's report is still sent before the task ends.
TEST_F(OffsetTask, FetchEndedBehindAReportSendsTheReportFirst) {
  auto socket = request_socket();
  auto positions = std::make_shared<PositionReports>();
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  // The position is offered to the shared reports and a LastOffset queued with it, the pair the
  // task is given for one response.
  ASSERT_TRUE(positions->offer(9));
  ASSERT_TRUE(tx.try_send(LastOffset{9}));
  ASSERT_TRUE(tx.try_send(FetchEnded{}));
  auto done = rt.start(offset_update_task(socket, rx, 2, positions));
  { auto released = std::move(rx); }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto reports = sim.requests(codec::api_key::kUpdateOffsets);
  ASSERT_EQ(reports.size(), 1u);
  auto req = testbed::decode_request<codec::UpdateOffsetsRequest>(reports[0]);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->offsets.size(), 1u);
  EXPECT_EQ(req->offsets[0].offset, 9);
  EXPECT_EQ(req->offsets[0].session_id, 2u);
  EXPECT_TRUE(log->contains(Level::Debug, "fetch last is end, terminating"));
  EXPECT_TRUE(tx.is_closed());
}

// The release's final commit: the line "offsets flushed on drop" follows
// its answer, and `flushed` names only what the leader accepted; a refusal
// is an ERROR line.
TEST_F(OffsetTask, TheReleaseLineFollowsTheFinalCommitsAnswer) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    log = CaptureSink::install();
    refuse_commits = refused;
    auto socket = request_socket();
    auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
    // With the clock fixed at 1000 the single record finds nothing to flush, so the release's
    // commit of 7 is the only one the leader gets.
    auto m = std::make_unique<OffsetManager>(OffsetCommitMode::Auto, 10s, tx,
                                             [] { return std::uint64_t{1000}; });
    { auto released = std::move(tx); }
    m->on_record(7);
    auto done = rt.start(offset_update_task(socket, rx, 3));
    { auto released = std::move(rx); }
    // Queues the final commit and then drops the last sender, which lets the task end. Waiting for
    // `done` before this would run into the time limit.
    m.reset();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    std::vector<std::string> want;
    if (refused) want.push_back("ERROR offset flush refused: Other error: no");
    want.push_back(std::string("INFO offsets flushed on drop, with: OffsetLocalStore { seen: 7, "
                               "comitted: 7, flushed: ") +
                   (refused ? "-1 }" : "7 }"));
    std::vector<std::string> got;
    // Keeps errors from any target besides the release line, so the comparison also proves their
    // order: the refusal first, then the line with `flushed` still at -1.
    for (const auto& r : log->records())
      if (r.level == Level::Error || r.message.rfind("offsets flushed", 0) == 0)
        got.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
    EXPECT_EQ(got, want);
  }
}

// A failed report or commit is logged, and the task goes on with the next
// message: a leader that paces the stream waits for the next report. Here
// the leader closes the connection at the report, so the commit after it
// fails at once; the task ends only with the channel.
TEST_F(OffsetTask, FailedPositionReportIsLoggedAndTheTaskGoesOn) {
  auto socket = request_socket();
  fail_updates = true;
  auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
  ASSERT_TRUE(tx.try_send(LastOffset{3}));
  auto done = rt.start(offset_update_task(socket, rx, 1));
  { auto released = std::move(rx); }
  // The commit is queued only once the client has noticed the close. Sent earlier, it could fail
  // in another way than the exact message expected below.
  ASSERT_TRUE(eventually([&] { return socket.socket()->is_closed(); }));
  ASSERT_TRUE(tx.try_send(Flush{4}));
  { auto released = std::move(tx); }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  const auto errors = log->messages(Level::Error);
  // The second error shows that the task survived the first. Of the first only the prefix is
  // compared.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("error sending offset: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "offset flush request error: Socket is stale");
}

TEST_F(OffsetTask, RefusedCommitIsLoggedNotRepeatedAndTheTaskGoesOn) {
  auto socket = request_socket();
  refuse_commits = true;
  ASSERT_NO_FATAL_FAILURE(run_over(socket, {Flush{4}, LastOffset{5}}, 3));
  // One commit request means the refusal was not retried, and the one report shows the task went
  // on to LastOffset.
  EXPECT_EQ(sim.requests(codec::api_key::kUpdateConsumerOffset).size(), 1u);
  EXPECT_EQ(sim.requests(codec::api_key::kUpdateOffsets).size(), 1u);
  const auto errors = log->messages(Level::Error);
  EXPECT_EQ(errors, std::vector<std::string>{"offset flush refused: Other error: no"});
}

// A commit whose answer never comes times out and makes the connection
// stale; the report after it still goes out on that connection, which
// carries the stream, and is answered.
TEST_F(OffsetTask, TimedOutCommitIsLoggedAndTheNextReportStillGoesOut) {
  // Short, so that the unanswered commit times out well within the 20 s that run_over allows the
  // task.
  auto socket = request_socket(300ms);
  silent_commits = true;
  ASSERT_NO_FATAL_FAILURE(run_over(socket, {Flush{4}, LastOffset{5}}, 3));
  const auto errors = log->messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("offset flush request error: ", 0), 0u) << errors[0];
  // Stale but still usable for reports: the one counted below was sent after the timeout, and the
  // single error above shows that it did not fail.
  EXPECT_TRUE(socket.socket()->is_stale());
  EXPECT_EQ(sim.requests(codec::api_key::kUpdateOffsets).size(), 1u);
}

}  // namespace
}  // namespace consumer_test
