// The command loop against an in-process cluster: routing of outbox events to
// their topics, command records to the energy-server loop, the failure lines,
// cancellation, and the outbox kept moving while a forward waits for room.
#include "brisk_core/command_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_link.hpp"
#include "platform/log_capture.hpp"
#include "platform/runtime.hpp"
#include "testing/runtime_fixture.hpp"

using namespace brisk_bridge;
using namespace brisk_core;
using corvale_hems_rpc::TalvikResponse;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brisk_core::test::FakeLink;
using brisk_fluvio::CommandError;
using brisk_fluvio::CommandRecord;
using nlohmann::json;
using platform::log::Level;

namespace {

constexpr const char* kEvent = "corvale-hems-event";
constexpr const char* kData = "corvale-hems-data";

// The keys go in as b, then a, but a json object keeps its keys sorted, so the expected texts list
// a first.
TalvikResponse reply(std::uint64_t id) {
  TalvikResponse r;
  r.id = id;
  r.status = corvale_hems_rpc::ResponseStatus::Success;
  r.params = json{{"b", 1}, {"a", 2}};
  return r;
}

// Runs the loop on the fixture's runtime while the test thread plays its surroundings: link stands
// for the cluster, requests takes what the loop forwards, and outbox feeds it events to publish.
struct CommandLoop : testbed::RuntimeFixture {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::optional<TalvikRequestReceiver> requests;
  std::optional<FluvioOutboxSender> outbox;
  std::future<void> loop;

  // Failures and delays of the link are set before this call, since the coroutine may run as soon
  // as it is spawned. The fixture keeps the far end of both queues; the loop owns the near ends.
  void start(std::string serial = "SN1") {
    auto [rtx, rrx] = make_talvik_requests();
    auto [otx, orx] = make_fluvio_outbox();
    requests.emplace(std::move(rrx));
    outbox.emplace(std::move(otx));
    loop = asio::co_spawn(
        rt.executor(),
        fluvio_command_loop(link, std::move(serial), std::move(rtx), std::move(orx), token, 300ms),
        asio::use_future);
  }
  void TearDown() override {
    token.cancel();
    // wait_for does not use up the future, so a test that has already waited for the loop can end
    // here too. The wait comes before the base teardown so that the loop is done by then.
    if (loop.valid()) {
      EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
    }
    RuntimeFixture::TearDown();
  }

  // A failed ASSERT in this helper or in record leaves only the helper; the calling test runs on,
  // marked as failed.
  void post(FluvioEvent e) { ASSERT_TRUE(outbox->send_blocking(std::move(e))); }
  void record(std::string value) {
    ASSERT_TRUE(link->records_tx->try_send(CommandRecord{std::move(value)}));
  }
  // Polls 4000 times at 5 ms, so for about 20 s, and takes commands in queue order. An empty text
  // is also a legal command, so a timeout is told apart by the failure it adds, not by the value
  // returned.
  std::string next_command() {
    for (int i = 0; i < 4000; ++i) {
      auto r = requests->try_recv();
      if (r) return std::get<TalvikRequest::Fluvio>(r->value).text;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no command forwarded";
    return {};
  }
  // The loop logs while the test thread runs on, so a line may not be there yet when a test first
  // looks. This gives it about 20 s and returns false, without failing the test itself.
  bool wait_logged(Level level, const std::string& message) {
    for (int i = 0; i < 4000; ++i) {
      if (logs->contains(level, message)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(CommandLoop, EachEventGoesToItsTopic) {
  start();
  post(FluvioEvent{FluvioEvent::TalvikMessage{reply(7)}});
  post(FluvioEvent{FluvioEvent::PeriodicResult{reply(8)}});
  post(FluvioEvent{FluvioEvent::CodeChallenge{"A1B2"}});
  ASSERT_TRUE(link->wait_published(3));
  // The events are published in the order they were posted, so the checks can go by index.
  auto p = link->published();
  EXPECT_EQ(p[0].topic, kEvent);
  EXPECT_EQ(p[0].text, R"({"id":7,"params":{"a":2,"b":1},"sn":"SN1","status":"success"})");
  EXPECT_EQ(p[1].topic, kData);
  EXPECT_EQ(p[1].text, R"({"id":8,"params":{"a":2,"b":1},"sn":"SN1","status":"success"})");
  EXPECT_EQ(p[2].topic, kEvent);
  auto challenge = json::parse(p[2].text);
  EXPECT_EQ(challenge["message"], "A1B2");
  EXPECT_EQ(challenge["sn"], "SN1");
}

TEST_F(CommandLoop, RefusedAndFailedPublicationsAreLoggedAndTheLoopGoesOn) {
  link->send_failure = "Topic not found: corvale-hems-event";
  start("SN1");
  // An empty claim is refused while the message is being made, so it has its own error line and
  // never meets the link's send_failure. The two events after it do reach the link, and their
  // lines show that the loop survived the failures before them.
  post(FluvioEvent{FluvioEvent::CodeChallenge{""}});
  post(FluvioEvent{FluvioEvent::TalvikMessage{reply(1)}});
  post(FluvioEvent{FluvioEvent::CodeChallenge{"X"}});
  EXPECT_TRUE(wait_logged(
      Level::Error, "Failed to create FluvioCodeChallengeMessage. Claim is empty or invalid."));
  EXPECT_TRUE(wait_logged(Level::Error,
                          "Error sending topic msg: Unable to send message to topic: "
                          "Topic not found: corvale-hems-event"));
  EXPECT_TRUE(wait_logged(Level::Error,
                          "Error sending code challenge message to Fluvio: Unable to "
                          "send message to topic: Topic not found: corvale-hems-event"));
  // No wait is needed: this line belongs to the first event, and the failure of the third has
  // already been seen.
  EXPECT_TRUE(logs->contains(Level::Error, "Claim for Code Challenge cannot be empty"));
  EXPECT_TRUE(link->published().empty());
}

TEST_F(CommandLoop, RecordsAreForwardedAsLossyTextAndErrorItemsLogged) {
  start();
  record(R"({"id":7,"method":"X.Y"})");
  EXPECT_EQ(next_command(), R"({"id":7,"method":"X.Y"})");
  // A lead byte cut short by an ASCII byte, and a lone continuation byte.
  record(
      std::string("a\xE2\x82"
                  "b\x80",
                  5));
  // Each malformed run becomes one U+FFFD (EF BF BD): the cut-off pair E2 82 gives one, not two,
  // and the lone 80 gives another. The ASCII b after the cut-off pair is kept.
  EXPECT_EQ(next_command(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(logs->contains(Level::Info,
                             "Received Fluvio request: a\xEF\xBF\xBD"
                             "b\xEF\xBF\xBD"));
  // An empty record is forwarded like any other, not skipped.
  record("");
  EXPECT_EQ(next_command(), "");
  ASSERT_TRUE(link->records_tx->try_send(CommandError{"an error"}));
  EXPECT_TRUE(wait_logged(Level::Error, "Error getting record from Fluvio: an error"));
  // This goes through the whole capture, so a line logged under another target during the test
  // fails it.
  for (const auto& r : logs->records()) EXPECT_EQ(r.target, "brisk_core::fluvio") << r.message;
}

TEST_F(CommandLoop, AFailedOpenCancelsTheTokenAndEnds) {
  link->open_failure = "Topic not found: pondmark-command";
  start();
  // The test has not cancelled anything at this point: the loop must end by itself, and the
  // cancelled token below is its own doing.
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(logs->contains(Level::Error,
                             "Error creating initial Fluvio consumer for commands: Consumer Error: "
                             "Topic not found: pondmark-command. Ending program."));
  EXPECT_TRUE(logs->contains(Level::Debug, "Creating Fluvio consumer"));
  EXPECT_FALSE(logs->contains(Level::Debug, "Fluvio loop started and consumer created."));
}

TEST_F(CommandLoop, CancellationClosesTheStreamAndTheOutbox) {
  start();
  // Waiting for this line makes the cancellation hit a running loop and not one still opening its
  // consumer.
  EXPECT_TRUE(wait_logged(Level::Debug, "Fluvio loop started and consumer created."));
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(
      logs->contains(Level::Info, "Cancellation token received in Fluvio. Exiting fetch loop."));
  EXPECT_TRUE(link->stream_closed());
  // The loop's receiving end is gone, so a late sender is told at once instead of queueing an
  // event that nobody will read.
  EXPECT_FALSE(outbox->try_send(FluvioEvent{FluvioEvent::CodeChallenge{"late"}}));
}

TEST_F(CommandLoop, AClosedRequestQueueDropsTheCommand) {
  start();
  // The receiver goes before the record is sent. The other way round, the command could enter the
  // queue before it closed and no error would be logged.
  requests.reset();
  record("{}");
  EXPECT_TRUE(wait_logged(Level::Error, "Error sending Fluvio request to Talvik: channel closed"));
}

// No commit goes past a command the energy-server loop has not taken: while
// commands are queued the limit stands before the first of them, and at
// shutdown the commands still queued count as unsent in one WARN line, next
// to the outbox items left unpublished.
TEST_F(CommandLoop, CommitsStopBeforeTheFirstCommandNotTaken) {
  link->publish_delay = 200ms;  // an outbox item is still queued at the end
  start();
  for (std::int64_t offset : {10, 11, 12}) {
    ASSERT_TRUE(link->records_tx->try_send(CommandRecord{"c", 0, offset}));
  }
  for (int i = 0; i < 4000 && requests->len() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(requests->len(), 3u);
  // The first command waiting is at offset 10, so commits in partition 0 may go up to 9.
  EXPECT_EQ(link->commit_limits()[0], std::optional<std::int64_t>(9));
  auto first = requests->try_recv();
  ASSERT_TRUE(first);
  auto& command = std::get<TalvikRequest::Fluvio>(first->value);
  ASSERT_TRUE(command.taken);
  // Only offset 10 is answered. Offsets 11 and 12 stay untaken, so the limit expected after
  // shutdown is 11 - 1 = 10 and two commands count as unsent.
  ASSERT_TRUE(command.taken->send(CommandTaken{}));
  for (int i = 1; i <= 3; ++i) post(FluvioEvent{FluvioEvent::TalvikMessage{reply(i)}});
  // One publication is awaited so that the cancellation falls between the three: at 200 ms each,
  // others are still outstanding.
  ASSERT_TRUE(link->wait_published(1));
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(link->commit_limits()[0], std::optional<std::int64_t>(10));
  EXPECT_TRUE(link->stream_closed());
  // The publication in flight at the cancellation ends within the grace.
  const std::size_t unpublished = 3 - link->published().size();
  // One or two messages can be left, depending on timing, so the expected WARN text is built from
  // what the link really received.
  EXPECT_GE(unpublished, 1u);
  EXPECT_TRUE(logs->contains(Level::Warn,
                             "Shutdown left 2 commands unsent (not committed: they are consumed "
                             "again at the next start) and " +
                                 std::to_string(unpublished) + " messages unpublished"));
}

// The energy-server loop waits for room in the outbox while this loop waits
// for room in the request queue: outbox items must still be taken.
TEST_F(CommandLoop, OutboxItemsArePublishedWhileAForwardWaitsForRoom) {
  start();
  // Two records more than the queue holds: one for the loop to be stuck on, and one behind it to
  // show that the order survives.
  for (int i = 0; i < 66; ++i) record("c" + std::to_string(i));
  // 64 fill the request queue; the 65th waits for room.
  for (int i = 0; i < 2000 && requests->len() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests->len(), 64u);
  for (int i = 0; i < 100; ++i) post(FluvioEvent{FluvioEvent::TalvikMessage{reply(i)}});
  // No command has been read so far, so the request queue is still full. A loop that stopped
  // serving the outbox during a forward would never reach 100 publications.
  ASSERT_TRUE(link->wait_published(100));
  // Nothing forwarded is lost or reordered once there is room.
  for (int i = 0; i < 66; ++i) EXPECT_EQ(next_command(), "c" + std::to_string(i));
}

}  // namespace
