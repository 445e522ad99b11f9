// The cluster link against the simulated cluster on loopback: one producer
// per message into partition 0 with the topic's compression, the queued line
// before the flush's verdict, the command consumer's records and commits,
// and the texts of the failures.
#include "brisk_fluvio/fluvio_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "cluster_sim/sim_cluster.hpp"
#include "platform/log_capture.hpp"
#include "platform/select.hpp"
#include "platform/spawn.hpp"
#include "testing/run_to_end.hpp"

using namespace brisk_fluvio;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace codec = fluvio::codec;
using platform::log::Level;

namespace {

// Look-ups of a missing topic give up after this (read once per process).
const bool kShortMetadataWait = [] { return ::setenv("FLV_METADATA_TIMEOUT", "500", 1) == 0; }();

// Each test gets its own simulated cluster with five topics and two runtimes. The link is created
// on cluster_rt while the calls made through it run on bridge_rt, so every call crosses from one
// runtime to the other. Members are destroyed in reverse order, so the cluster outlives both
// runtimes.
struct Link : ::testing::Test {
  std::shared_ptr<platform::log::CaptureSink> logs = platform::log::CaptureSink::install();
  testbed::SimCluster cluster{{.topics = {{kCommandTopic, 1},
                                          {kEventTopic, 1},
                                          {"three", 3},
                                          {"packed", 1, codec::CompressionAlgorithm::Zstd},
                                          {"either", 1, codec::CompressionAlgorithm::Any}}}};
  platform::Runtime cluster_rt{2, 1};
  platform::Runtime bridge_rt{2, 1};
  std::shared_ptr<ClusterLink> link;

  void SetUp() override {
    // Reading the flag here makes a failed setenv stop the test before anything connects. The
    // variable was set during static initialisation, ahead of any look-up.
    ASSERT_TRUE(kShortMetadataWait);
    cluster_rt.start();
    bridge_rt.start();
    link = connect_fluvio(cluster_rt, cluster.address());
  }
  // The order matters: the fixture's hold on the link goes first, then the calling side is stopped
  // and joined, and only then is cluster_rt given 30 s to run out of work.
  void TearDown() override {
    link.reset();
    bridge_rt.stop();
    bridge_rt.join();
    // Released, the client and whatever it started end by themselves.
    EXPECT_TRUE(cluster_rt.wind_down(30s));
  }

  template <class T>
  T on_bridge(asio::awaitable<T> a) {
    // The 60 s limit is longer than the 30 s guard in next_item, so a stalled stream shows up
    // there as a missing item first.
    return testbed::run_to_end(bridge_rt.executor(), std::move(a), 60s);
  }
  std::optional<std::string> send(std::string topic, std::string text) {
    auto r =
        on_bridge(platform::as_optional(link->send_message(std::move(topic), std::move(text))));
    // The inner result is true on success, so nullopt means the message was sent and a string is
    // the text of the failure.
    if (*r) return std::nullopt;
    return r->error().display();
  }
};

TEST_F(Link, EveryMessageLandsInPartitionZeroAfterItsQueuedLine) {
  EXPECT_EQ(send("three", "one"), std::nullopt);
  EXPECT_EQ(send("three", "two"), std::nullopt);
  auto stored = cluster.records("three", 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].value, "one");
  EXPECT_EQ(stored[1].value, "two");
  // The key is absent altogether, not an empty string.
  EXPECT_FALSE(stored[0].key);
  EXPECT_TRUE(cluster.records("three", 1).empty());
  EXPECT_TRUE(cluster.records("three", 2).empty());
  std::size_t sent_lines = 0;
  for (const auto& r : logs->records()) {
    if (r.message == "Sent fluvio message to topic three") {
      ++sent_lines;
      EXPECT_EQ(r.target, "brisk_fluvio");
      EXPECT_EQ(r.level, Level::Info);
    }
  }
  EXPECT_EQ(sent_lines, 2u);
}

TEST_F(Link, BatchesTakeTheTopicsCompressionAndAnyMeansNone) {
  EXPECT_EQ(send("packed", "z"), std::nullopt);
  EXPECT_EQ(send("either", "n"), std::nullopt);
  auto packed = cluster.batches("packed", 0);
  auto either = cluster.batches("either", 0);
  ASSERT_EQ(packed.size(), 1u);
  ASSERT_EQ(either.size(), 1u);
  EXPECT_EQ(packed[0].batch.compression().value(), codec::Compression::Zstd);
  // A topic that accepts any algorithm leaves the choice to the producer, which then sends its
  // batch uncompressed.
  EXPECT_EQ(either[0].batch.compression().value(), codec::Compression::None);
  EXPECT_EQ(cluster.records("packed", 0).at(0).value, "z");
}

TEST_F(Link, AMissingTopicFailsWithoutTheQueuedLine) {
  // The look-up gives up after the 500 ms set above, and the text names the topic that was asked
  // for.
  EXPECT_EQ(send("nope", "x"), "Unable to send message to topic: Topic not found: nope");
  for (const auto& m : logs->messages())
    EXPECT_EQ(m.find("Sent fluvio message"), std::string::npos);
}

TEST_F(Link, ARefusedProduceFailsTheCallAfterTheQueuedLine) {
  // The refusal applies to one produce only, so "lost" fails and the later "kept" goes through on
  // the same link.
  cluster.spu().fail_next_produce(codec::ErrorCode(codec::ErrorKind::StorageError));
  auto failed = send(kEventTopic, "lost");
  ASSERT_TRUE(failed);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(failed->rfind("Unable to send message to topic: ", 0), 0u) << *failed;
  EXPECT_TRUE(logs->contains(Level::Info, "Sent fluvio message to topic corvale-hems-event"));
  EXPECT_EQ(send(kEventTopic, "kept"), std::nullopt);
  auto stored = cluster.records(kEventTopic, 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, "kept");
}

asio::awaitable<std::optional<CommandItem>> next_item(CommandStream& s) {
  // The enumerators are unscoped so that they serve both as the index compared below and as the
  // argument of std::get; they must follow the order of the arguments to select.
  enum Won : std::size_t { kItem, kHangGuard };  // the select's branches, in order
  auto r = co_await platform::select(s, platform::after(30s));
  // nullopt stands for 30 s without an item, so a stalled stream fails the caller's assertion
  // instead of hanging the test.
  if (r.index() == kHangGuard) co_return std::nullopt;
  co_return std::move(std::get<kItem>(r));
}

TEST_F(Link, TheCommandStreamYieldsTheRecordsFromTheBeginningAndCommitsOnClose) {
  // This record is stored before the stream opens, so receiving it shows that reading starts at
  // the beginning and not at the end of the topic.
  cluster.append(kCommandTopic, 0, "first");
  auto opened = on_bridge(platform::as_optional(link->open_command_stream()));
  ASSERT_TRUE(*opened) << opened->error().display();
  auto stream = std::move(*opened).value();
  for (const char* want : {"first", "second"}) {
    // The second arrives on the open stream.
    if (std::string(want) == "second") cluster.append(kCommandTopic, 0, "second");
    auto item = on_bridge(next_item(*stream));
    ASSERT_TRUE(item) << want;
    ASSERT_TRUE(std::holds_alternative<CommandRecord>(*item)) << want;
    EXPECT_EQ(std::get<CommandRecord>(*item).value, want);
  }
  auto fetches = cluster.spu().fetch_streams();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].topic, kCommandTopic);
  EXPECT_EQ(fetches[0].consumer_id, std::optional<std::string>(kConsumerId));
  EXPECT_EQ(fetches[0].fetch_offset, 0);

  on_bridge(stream->close());
  // Waiting for at least one commit keeps the check from racing the cluster, and makes the back()
  // below valid.
  ASSERT_TRUE(cluster.spu().wait_for_offset_commits(1, 30s));
  auto commits = cluster.spu().offset_commits();
  EXPECT_EQ(commits.back().consumer_id, std::optional<std::string>(kConsumerId));
  EXPECT_EQ(commits.back().topic, kCommandTopic);
}

TEST_F(Link, AMissingCommandTopicFailsTheOpen) {
  // The link is already connected at this point, so the failure comes from opening the stream and
  // not from connecting.
  cluster.remove_topic(kCommandTopic);
  auto opened = on_bridge(platform::as_optional(link->open_command_stream()));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().display(), "Consumer Error: Topic not found: pondmark-command");
}

}  // namespace
