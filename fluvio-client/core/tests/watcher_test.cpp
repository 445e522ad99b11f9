/*
 * Runs a real client against a simulated cluster and checks what its watchers do with the updates
 * they receive. A pushed response travels over the simulated connection to a watcher on the
 * runtime's threads, which decodes it, applies it to its cache and publishes a new change number.
 * None of this is finished when the push returns, so a test first waits for a change number or a
 * log line and then reads the cache. Bad updates are skipped, while a broken stream or a shutdown
 * ends the watcher.
 */
#include "fluvio/core/watcher.hpp"

#include <gtest/gtest.h>

#include "fluvio/core/lookup.hpp"
#include "sim_fixture.hpp"

namespace core_test {
namespace {

using fluvio::core::ClusterMetadata;
using fluvio::core::FluvioClient;
using platform::log::CaptureSink;
using platform::log::Level;

using TopicUpdate = codec::WatchUpdate<codec::TopicKind>;
using PartitionUpdate = codec::WatchUpdate<codec::PartitionKind>;

// The members are destroyed in reverse order: the client and the runtime go before the controller,
// whose simulated cluster they talk to.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    auto c = rt.run(connect_to(ctl.sim.address()));
    ASSERT_TRUE(c) << c.error().display();
    client = *c;
    // The three watches are SPU, Partition and Topic. A push reaches the watches recorded so far,
    // so one sent earlier could reach nobody and be lost without an error.
    ASSERT_TRUE(eventually([&] { return ctl.watch_count() == 3; }));
  }
  void TearDown() override {
    // The client goes while the runtime's threads still run and before the sink is removed.
    client.reset();
    platform::log::set_sink(nullptr);
  }
  const fluvio::core::TopicCache& topics() const { return *client->metadata().topics; }
  const fluvio::core::PartitionCache& partitions() const { return *client->metadata().partitions; }
  // Counts records whose whole message is equal; lines with a varying tail are matched by prefix
  // in the tests instead.
  std::size_t count(Level level, const std::string& message) const {
    auto recs = log->records();
    return std::size_t(std::count_if(recs.begin(), recs.end(), [&](const auto& r) {
      return r.level == level && r.message == message;
    }));
  }
  // Waits for the topics' cache to publish `n`.
  bool topics_at(std::int64_t n) const {
    // At least n, not exactly n, so a cache that has already moved on does not make the wait fail.
    return eventually([&] { return topics().change_number() >= n; });
  }

  std::shared_ptr<CaptureSink> log;
  WatchController ctl;
  ClientRuntime rt{2};
  std::shared_ptr<FluvioClient> client;
};

TEST_F(Watcher, FullSyncWinsOverChangesAndEmptyUpdatesChangeNothing) {
  TopicUpdate u;
  u.all_objects = {topic_object("a"), topic_object("b")};
  // With both lists filled the full list wins, so "c" must not reach the cache.
  u.changes = {codec::WatchChange<codec::TopicKind>{codec::MsgType::Update, topic_object("c")}};
  ctl.push(u);
  ASSERT_TRUE(topics_at(1));
  EXPECT_TRUE(now(topics().find_object("a")) && now(topics().find_object("b")));
  EXPECT_FALSE(now(topics().find_object("c")));
  // The cache's lines are made inside the watcher's spans. Its summary line
  // comes just after the change is published.
  auto summed_up = [&] {
    for (const auto& r : log->records())
      if (r.message.rfind("Sync all: <Topic:1>", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(summed_up));
  bool seen = false;
  for (const auto& r : log->records())
    if (r.message.rfind("Sync all: <Topic:1>", 0) == 0) {
      seen = true;
      EXPECT_EQ(r.span, "dispatch_loop:sync_metadata");
      ASSERT_TRUE(r.field("spec") && r.field("epoch"));
      EXPECT_EQ(*r.field("spec"), "Topic");
      // The span was opened before the sync, so it carries epoch 0 while the message inside it
      // already says 1.
      EXPECT_EQ(*r.field("epoch"), "0");
    }
  EXPECT_TRUE(seen);

  ctl.push(TopicUpdate{});
  // An empty update publishes nothing, so there is no change number to wait for and the log line
  // serves instead.
  ASSERT_TRUE(eventually(
      [&] { return count(Level::Debug, "No metadata updates received. Not syncing store") == 1; }));
  // An empty update is not an empty full sync: taken as one, it would have removed both topics and
  // moved the epoch to 2.
  EXPECT_EQ(topics().epoch(), 1);
  EXPECT_EQ(topics().size(), 2u);
}

TEST_F(Watcher, PartialSyncAppliesUpdatesAndDeletes) {
  ctl.full_sync<codec::TopicKind>({topic_object("a"), topic_object("b")});
  ASSERT_TRUE(topics_at(1));
  TopicUpdate u;
  u.changes = {{codec::MsgType::Delete, topic_object("a")},
               {codec::MsgType::Update, topic_object("c", 2)}};
  ctl.push(u);
  // Both changes arrive in one update and are published together, so the number goes from 1 to 2
  // and not to 3.
  ASSERT_TRUE(topics_at(2));
  EXPECT_FALSE(now(topics().find_object("a")));
  EXPECT_EQ(codec::partition_count(now(topics().find_object("c"))->spec), 2);
}

TEST_F(Watcher, SkipsAWrongKindAndAnUndecodableUpdateAndGoesOn) {
  // An SPU update on the topics' stream.
  ctl.push_response("Topic", codec::watch_response(codec::WatchUpdate<codec::SpuKind>{}, 15));
  // A change whose message type is neither update nor delete.
  std::vector<std::uint8_t> bad = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7};
  ctl.push_response("Topic", codec::ObjectApiWatchResponse{codec::TypeBuffer{
                                 15, "Topic", codec::ByteBuf{codec::Bytes::copy_from(bad)}}});
  // Sent last on the same stream: once it is published, the two bad updates before it have been
  // handled and their errors can be counted without waiting.
  ctl.full_sync<codec::TopicKind>({topic_object("a")});
  ASSERT_TRUE(topics_at(1));
  EXPECT_EQ(count(Level::Error, "invalid update type: Topic"), 1u);
  auto errors = messages_at(*log, Level::Error);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.rfind("Decoding metadata update response, skipping: ", 0) == 0;
                          }),
            1);
  EXPECT_EQ(topics().size(), 1u);
}

TEST_F(Watcher, ABadPartitionNameRejectsTheWholeUpdate) {
  // The names fail in turn for having no dash, nothing after the dash, a letter, a digit followed
  // by a letter, and 4294967296, which is 2^32 and one too large for 32 unsigned bits.
  for (const char* name : {"t", "t-", "t-x", "t-1a", "t-4294967296"}) {
    // Cleared so that the count of one belongs to this name's push.
    log->clear();
    ctl.full_sync<codec::PartitionKind>({partition_object("good-0", 1), partition_object(name, 1)});
    const std::string want =
        std::string(
            "Processing updates: problem converting: problem converting: invalid "
            "partition syntax: ") +
        name;
    EXPECT_TRUE(eventually([&] { return count(Level::Error, want) == 1; })) << name;
  }
  // A bad name in a delete rejects the valid update before it too.
  PartitionUpdate u;
  // The valid change comes first on purpose: applying changes one by one while converting would
  // already have stored good-0 when the bad name turned up.
  u.changes = {{codec::MsgType::Update, partition_object("good-0", 1)},
               {codec::MsgType::Delete, partition_object("bad", 1)}};
  ctl.push(u);
  EXPECT_TRUE(eventually([&] {
    return count(Level::Error,
                 "Processing updates: problem converting: problem converting: invalid partition "
                 "syntax: bad") == 1;
  }));
  // Still 0 after six rejected updates: not even the valid partitions sent along with the bad
  // names were stored or published.
  EXPECT_EQ(partitions().change_number(), 0);
  EXPECT_EQ(partitions().size(), 0u);
}

TEST_F(Watcher, ACutShortEnvelopeEndsTheWatcher) {
  ctl.full_sync<codec::TopicKind>({topic_object("a")});
  ASSERT_TRUE(topics_at(1));
  // Here the envelope itself cannot be read, unlike an intact envelope with bad contents, which is
  // skipped. The watcher stops instead of reading on.
  ctl.push_raw("Topic", {0, 5, 'T', 'o'});  // the label's bytes cut short
  ASSERT_TRUE(eventually([&] { return count(Level::Debug, "Topic terminated") == 1; }));
  auto errors = messages_at(*log, Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Receiving response, ending: Socket io ", 0), 0u) << errors[0];
  // The end of the watcher leaves the cache as it was, so look-ups still find the old contents.
  EXPECT_TRUE(now(topics().find_object("a")));
}

TEST_F(Watcher, ControllerCloseEndsEveryWatcherAndTheCachesKeepTheirContents) {
  ctl.full_sync<codec::TopicKind>({topic_object("a")});
  ASSERT_TRUE(topics_at(1));
  // Closing this one connection ends all three watchers, so they share it.
  ctl.sim.connection(0, 5s)->close();
  for (const char* label : {"SPU", "Partition", "Topic"})
    EXPECT_TRUE(eventually([&] {
      return count(Level::Debug, std::string(label) + " terminated") == 1;
    })) << label;
  // A watcher may see the close as a socket error or as the end of its stream. The test accepts
  // either, so only the sum is fixed: one such line for each of the three.
  const auto ending = count(Level::Error, "Receiving response, ending: Socket closed") +
                      count(Level::Debug, "No more items to receive from stream!");
  EXPECT_EQ(ending, 3u);
  EXPECT_TRUE(now(topics().find_object("a")));
}

TEST_F(Watcher, LookUpWaitsForTheFirstUpdateAndIsAbsentAtOnceAfterIt) {
  std::shared_ptr<const fluvio::core::TopicCache> cache = client->metadata().topics;
  auto waiting = rt.start(fluvio::core::lookup_by_key<codec::TopicKind>(cache, "late"));
  // The listener shows that the look-up is really waiting; pushing earlier could let it find the
  // topic without a wait.
  EXPECT_TRUE(eventually([&] { return cache->change_event().listener_count() == 1; }));
  ctl.full_sync<codec::TopicKind>({topic_object("late")});
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  // Three layers are opened in turn: the runtime's optional, the look-up's result, which may be an
  // error, and the optional object, which is empty for an absent key.
  auto found = std::move(*waiting.get());
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->key, "late");

  auto absent = rt.run(fluvio::core::lookup_by_key<codec::TopicKind>(cache, "other"));
  ASSERT_TRUE(absent);
  // After the first update a missing key is an answer, not a reason to wait: the result is a
  // success holding no object.
  EXPECT_FALSE(*absent);
}

TEST_F(Watcher, ShutdownBeforeTheFirstTurnGivesThreeLines) {
  auto started = rt.run([](std::shared_ptr<FluvioClient> c) -> asio::awaitable<bool> {
    codec::RequestMessage<codec::ObjectApiWatchRequest> msg;
    msg.header.api_version = c->watch_version();
    msg.request.inner = codec::TypeBuffer{c->watch_version(), "SPU", {}};
    auto creating = c->socket()->create_stream(std::move(msg), 10);
    auto stream = co_await std::move(creating);
    if (!stream) co_return false;
    auto shutdown = std::make_shared<fluvio::core::ShutdownSignal>();
    // Set before the watcher starts, so its first turn already finds the shutdown and does not
    // wait for a response.
    shutdown->set();
    auto ex = co_await asio::this_coro::executor;
    fluvio::core::start_watcher<codec::SpuKind>(ex, fluvio::core::SpuCache::create(), shutdown,
                                                std::move(*stream));
    co_return true;
  }(client));
  ASSERT_TRUE(started);
  // This is the last of the three lines, so once it is there the other two can be counted
  // directly.
  EXPECT_TRUE(eventually([&] { return count(Level::Debug, "SPU terminated") == 1; }));
  EXPECT_EQ(count(Level::Debug, "SPU starting dispatch loop"), 2u);  // the client's own, and this
  EXPECT_EQ(count(Level::Debug, "SPU shutdown exiting"), 1u);
}

TEST_F(Watcher, ShutdownWhileWaitingEndsTheWatcher) {
  auto md = rt.run([](std::shared_ptr<FluvioClient> c)
                       -> asio::awaitable<fluvio::core::AnyResult<ClusterMetadata>> {
    // Starts a second set of watchers on the client's own socket, beside the set the client
    // already runs.
    auto starting = ClusterMetadata::start(c->socket(), c->watch_version());
    co_return co_await std::move(starting);
  }(client));
  ASSERT_TRUE(md);
  // The client's own Topic watcher logged this line once already; the second one shows that the
  // new watcher has started before the shutdown is sent.
  ASSERT_TRUE(eventually([&] { return count(Level::Debug, "Topic starting dispatch loop") == 2; }));
  md->notify_shutdown();
  for (const char* label : {"SPU", "Partition", "Topic"})
    EXPECT_TRUE(eventually([&] {
      // One line per label, not two: the shutdown reaches the second set, and the client's own
      // watchers go on.
      return count(Level::Debug, std::string(label) + " terminated") == 1;
    })) << label;
}

}  // namespace
}  // namespace core_test
