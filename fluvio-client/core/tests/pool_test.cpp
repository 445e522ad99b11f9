/*
 * Checks the SPU connection pool against a simulated controller and two simulated SPUs. The
 * controller sends full syncs over the watch streams and the pool's stores take them in; a request
 * for a partition then goes from the partition to its leader's id, to that SPU's address and on to
 * a connection. Comparing socket pointers and the simulators' connection counts tells a shared
 * connection from a new one. Look-ups need filled stores, so the tests that make them begin with
 * start_filled_pool.
 */
#include <gtest/gtest.h>

#include "fluvio/codec/offsets.hpp"
#include "fluvio/core/spu_pool.hpp"
#include "sim_fixture.hpp"

namespace core_test {
namespace {

using fluvio::core::FluvioClient;
using fluvio::core::SpuConnectionPool;
using platform::log::CaptureSink;
using platform::log::Level;
using PoolResult = fluvio::core::AnyResult<std::shared_ptr<SpuConnectionPool>>;

// Takes the pointer by value so that the coroutine's frame keeps the client alive while the call,
// which is given a reference, is suspended.
asio::awaitable<PoolResult> pool_of(std::shared_ptr<FluvioClient> client) {
  auto getting = fluvio::core::get_or_start_spu_pool(*client);
  co_return co_await std::move(getting);
}

// Gives each test a connected client, a controller and two SPUs. The pool is left for the test to
// start, since some tests are about the start itself.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    auto c = rt.run(connect_to(ctl.sim.address(), 1s));
    ASSERT_TRUE(c) << c.error().display();
    client = *c;
  }
  // Lets go of the pool, then the client, while the runtime's threads still run. The runtime's
  // wind-down waits for the watchers, and they end once their connection has gone.
  void TearDown() override {
    pool.reset();
    client.reset();
    platform::log::set_sink(nullptr);
  }
  // The pool, with its stores filled: SPU 1 on spu_a, SPU 2 on spu_b,
  // topic t with partitions 0 and 1 led by SPU 1 and 2 led by SPU 2.
  void start_filled_pool() {
    auto p = rt.run(pool_of(client));
    ASSERT_TRUE(p) << p.error().display();
    pool = *p;
    // Three of the six watches are the client's and three the pool's. The syncs below are meant
    // for the pool's stores, so its streams have to be open first.
    ASSERT_TRUE(eventually([&] { return ctl.watch_count() == 6; }));
    ctl.full_sync<codec::SpuKind>({spu_object("spu-a", 1, "127.0.0.1", spu_a.port()),
                                   spu_object("spu-b", 2, "127.0.0.1", spu_b.port()),
                                   spu_object("spu-empty", 3, "", 1)});
    // Two partitions are there for the failure tests: u-0 names leader 7, which no SPU has, and
    // v-0 names SPU 3, whose host is empty.
    ctl.full_sync<codec::PartitionKind>({partition_object("t-0", 1), partition_object("t-1", 1),
                                         partition_object("t-2", 2), partition_object("u-0", 7),
                                         partition_object("v-0", 3)});
    ctl.full_sync<codec::TopicKind>({topic_object("t", 3)});
    const auto& md = pool->metadata();
    ASSERT_TRUE(eventually([&] {
      return md.spus->change_number() > 0 && md.partitions->change_number() > 0 &&
             md.topics->change_number() > 0;
    }));
  }
  // Runs create_serial_socket to its end. The pool and key are passed as parameters, which are
  // copied into the coroutine's frame; captures would stay behind in the lambda object.
  fluvio::core::ClientResult<fluvio::transport::RequestSocket> serial(std::string topic,
                                                                      std::uint32_t partition) {
    return rt.run(
        [](std::shared_ptr<SpuConnectionPool> p, codec::PartitionKey key)
            -> asio::awaitable<fluvio::core::ClientResult<fluvio::transport::RequestSocket>> {
          auto creating = p->create_serial_socket(std::move(key));
          co_return co_await std::move(creating);
        }(pool, codec::PartitionKey{std::move(topic), partition}));
  }
  using Fetched = fluvio::core::ClientResult<fluvio::core::FetchStreamConnection>;
  // Opens a fetch stream at version 18. The result holds the stream's socket, so keeping it keeps
  // the connection open.
  Fetched fetch(std::string topic, std::uint32_t partition) {
    return rt.run([](std::shared_ptr<SpuConnectionPool> p,
                     codec::PartitionKey key) -> asio::awaitable<Fetched> {
      auto opening = p->create_stream_with_version(std::move(key), codec::StreamFetchRequest{}, 18);
      co_return co_await std::move(opening);
    }(pool, codec::PartitionKey{std::move(topic), partition}));
  }

  std::shared_ptr<CaptureSink> log;
  WatchController ctl;
  testbed::SimPeer spu_a, spu_b;
  ClientRuntime rt{2};
  std::shared_ptr<FluvioClient> client;
  std::shared_ptr<SpuConnectionPool> pool;
};

TEST_F(Pool, ReachesTheLeaderAndSharesOneConnectionForItsPartitions) {
  start_filled_pool();
  auto p0 = serial("t", 0);
  auto p1 = serial("t", 1);
  ASSERT_TRUE(p0) << p0.error().display();
  ASSERT_TRUE(p1) << p1.error().display();
  // The same pointer means the same connection: partitions 0 and 1 are both led by SPU 1.
  EXPECT_EQ(p0->socket(), p1->socket());
  EXPECT_EQ(spu_a.connection_count(), 1u);
  auto query = spu_a.next_request(5s);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->api_key, 18);
  EXPECT_EQ(query->client_id, "fluvio");

  auto p2 = serial("t", 2);
  ASSERT_TRUE(p2);
  EXPECT_NE(p2->socket(), p0->socket());
  EXPECT_EQ(spu_b.connection_count(), 1u);
  // One connection for each leader, not for each partition: three partitions were asked for, and
  // two SPUs lead them.
  EXPECT_EQ(pool->connection_count(), 2u);

  bool logged = false;
  // Matching the id and the address as well picks out the connect to SPU 1; the one to SPU 2 logs
  // the same message.
  for (const auto& r : log->records())
    if (r.message == "try connecting to spu" && r.fields.size() == 2 && r.fields[0].value == "1" &&
        r.fields[1].value == "127.0.0.1:" + std::to_string(spu_a.port())) {
      logged = true;
      EXPECT_EQ(r.span, "create_serial_socket:create_serial_socket_from_leader:connect_to_leader");
      ASSERT_TRUE(r.field("leader_id"));
      EXPECT_EQ(*r.field("leader_id"), "1");
    }
  EXPECT_TRUE(logged);
  for (const auto& r : log->records())
    if (r.field("sni_domain")) {
      // Leaves the innermost span: for "a:b:c" the last colon is at 3, and substr(4) gives "c".
      // Without a colon, npos + 1 wraps to 0 and the whole text stays.
      EXPECT_EQ(r.span.substr(r.span.rfind(':') + 1), "with_prefix_sni_domain");
      EXPECT_TRUE(*r.field("sni_domain") == "spu-a.localhost" ||
                  *r.field("sni_domain") == "spu-b.localhost");
    }
}

TEST_F(Pool, ReplacesAStaleConnectionForSerialRequestsAndStreams) {
  start_filled_pool();
  auto first = serial("t", 0);
  ASSERT_TRUE(first);
  // spu_a never answers offset queries: the exchange times out and the
  // connection is stale for good.
  auto asked =
      rt.run([](fluvio::transport::RequestSocket s)
                 -> asio::awaitable<fluvio::transport::TResult<codec::FetchOffsetsResponse>> {
        auto sending = s.send_receive(codec::FetchOffsetsRequest{});
        co_return co_await std::move(sending);
      }(*first));
  ASSERT_FALSE(asked);
  ASSERT_TRUE(first->socket()->is_stale());

  // Partition 1 has the same leader as partition 0, so it would share the first connection if that
  // had not gone stale.
  auto second = serial("t", 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->socket(), first->socket());
  EXPECT_EQ(spu_a.connection_count(), 2u);

  // The mark alone is enough to rule a connection out; no exchange has to fail on it first.
  second->socket()->set_stale();
  auto stream = fetch("t", 0);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(spu_a.connection_count(), 3u);
  auto third = serial("t", 0);
  ASSERT_TRUE(third);
  // The stream's connection is not the serial requests' one: the stale
  // entry is replaced by a fourth.
  EXPECT_EQ(spu_a.connection_count(), 4u);
  EXPECT_NE(third->socket(), stream->socket.socket());
  EXPECT_NE(third->socket(), second->socket());
  // A stale fetch connection is replaced too.
  stream->socket.socket()->set_stale();
  // The old stream is still held here. Holding a connection keeps it open, but once stale it is
  // not handed out again.
  auto renewed = fetch("t", 1);
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_NE(renewed->socket.socket(), stream->socket.socket());
  EXPECT_EQ(spu_a.connection_count(), 5u);
}

// The fetch streams to one SPU share one connection apart from the serial
// requests' one, whatever the partition count, and a request handle on it
// comes with each stream. It lasts as long as someone holds it.
TEST_F(Pool, FetchStreamsShareOneConnectionApartFromSerialRequests) {
  start_filled_pool();
  auto shared = serial("t", 0);
  ASSERT_TRUE(shared);
  auto s0 = fetch("t", 0);
  auto s1 = fetch("t", 1);
  ASSERT_TRUE(s0) << s0.error().display();
  ASSERT_TRUE(s1) << s1.error().display();
  EXPECT_NE(s0->socket.socket(), shared->socket());
  EXPECT_EQ(s0->socket.socket(), s1->socket.socket());
  // One connection for serial requests and one for both streams.
  EXPECT_EQ(spu_a.connection_count(), 2u);
  // The pool counts its cached serial connections and leaves the fetch connection out, so the
  // count is 1 although SPU 1 has two connections.
  EXPECT_EQ(pool->connection_count(), 1u);
  // SPU b's stream has a fetch connection of its own.
  auto s2 = fetch("t", 2);
  ASSERT_TRUE(s2) << s2.error().display();
  EXPECT_EQ(spu_b.connection_count(), 1u);
  // Serial requests still share the one cached connection.
  auto again = serial("t", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->socket(), shared->socket());
  // Releasing the last holder closes the fetch connection; the next stream
  // opens a new one.
  const std::size_t open_before = spu_a.open_connections().size();
  // Both results hold the one fetch connection, so both have to be overwritten before it closes.
  // The error is just a value to put in their place.
  s0 = Fetched(platform::unexpected(fluvio::core::FluvioClientError::spu_not_found(0)));
  s1 = Fetched(platform::unexpected(fluvio::core::FluvioClientError::spu_not_found(0)));
  EXPECT_TRUE(eventually([&] { return spu_a.open_connections().size() + 1 == open_before; }));
  auto s3 = fetch("t", 0);
  ASSERT_TRUE(s3) << s3.error().display();
  // The simulator counts connections ever accepted, not those open: the serial one, the closed
  // fetch one and the new fetch one make 3.
  EXPECT_EQ(spu_a.connection_count(), 3u);
}

TEST_F(Pool, ReportsMissingPartitionsSpusAndFailedConnects) {
  start_filled_pool();
  const std::string topic = "brisk-commands-dev";
  struct Case {
    std::string topic;
    std::uint32_t partition;
    std::string text;
  } cases[] = {
      {"t", 9, "Partition not found: t-9"},
      {topic, 3, "Partition not found: brisk-commands-dev-3"},
      {"u", 0, "Spu not found: 7"},
  };
  // Serial requests and fetch streams have to report the same text, whether the partition is
  // missing or its leader is.
  for (const auto& c : cases) {
    auto r = serial(c.topic, c.partition);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    auto s = fetch(c.topic, c.partition);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.text);
  }
  // An SPU without an address: ":" and the port, which fails to connect.
  auto r = serial("v", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), fluvio::core::FluvioClientError::Kind::Socket);
  const std::string text = r.error().display();
  EXPECT_EQ(text.rfind("Socket error: Socket io ", 0), 0u) << text;
  EXPECT_NE(text.find("can't connect to :1"), std::string::npos) << text;
  // A failed connect, like a failed look-up, leaves no entry in the pool.
  EXPECT_EQ(pool->connection_count(), 0u);
}

TEST_F(Pool, AnSpuWithoutAHostReachesNoLocalListener) {
  start_filled_pool();
  // A listener on the loopback port that each SPU names: an SPU without a
  // host must not land on it.
  testbed::SimPeer lure;
  // There are three ways to have no host: an empty one, no address at all, and a blank address in
  // front of a usable one.
  auto named = spu_object("spu-named-empty", 11, "", lure.port());
  auto none = spu_object("spu-no-address", 12, "", lure.port());
  none.spec.public_endpoint.addresses.clear();
  auto blank_first = spu_object("spu-blank-first", 13, "127.0.0.1", lure.port());
  // The loopback address moves to second place. The SPU still counts as having no host, because
  // the first address decides and the second is not tried.
  blank_first.spec.public_endpoint.addresses.insert(
      blank_first.spec.public_endpoint.addresses.begin(), codec::ExternalAddress{});
  ctl.full_sync<codec::SpuKind>({named, none, blank_first});
  ctl.full_sync<codec::PartitionKind>(
      {partition_object("w-0", 11), partition_object("w-1", 12), partition_object("w-2", 13)});
  const std::string addr = ":" + std::to_string(lure.port());
  for (std::uint32_t partition : {0u, 1u, 2u}) {
    fluvio::core::ClientResult<fluvio::transport::RequestSocket> r =
        platform::unexpected(fluvio::core::FluvioClientError::spu_not_found(0));
    // Until both syncs have arrived the look-ups report the objects absent.
    EXPECT_TRUE(eventually([&] {
      r = serial("w", partition);
      // A socket error means that both look-ups succeeded and a connect was tried. A success ends
      // the wait as well, so that the assertion below reports it at once.
      return r || r.error().kind() == fluvio::core::FluvioClientError::Kind::Socket;
    })) << partition;
    ASSERT_FALSE(r) << partition;
    EXPECT_EQ(r.error().display(),
              "Socket error: Socket io could not connect to any of the addresses, can't connect "
              "to " +
                  addr)
        << partition;
  }
  // Shows that the empty host was not taken as the local machine: the listener was up on the right
  // port and nobody came.
  EXPECT_EQ(lure.connection_count(), 0u);
  EXPECT_EQ(pool->connection_count(), 0u);
}

TEST_F(Pool, KnowsTopicsByTheirFirstPartition) {
  start_filled_pool();
  auto known = [&](std::string t) {
    return rt.run([](std::shared_ptr<SpuConnectionPool> p,
                     std::string t) -> asio::awaitable<fluvio::core::ClientResult<bool>> {
      auto asking = p->topic_known(std::move(t));
      co_return co_await std::move(asking);
    }(pool, std::move(t)));
  };
  EXPECT_TRUE(*known("t"));
  // Once the stores are filled, an absent topic is a result of false, not an error, so the result
  // can be dereferenced.
  EXPECT_FALSE(*known("nope"));
}

TEST_F(Pool, ConcurrentFirstCallsStartOnePool) {
  std::vector<std::future<std::optional<PoolResult>>> calls;
  calls.reserve(10);
  // start returns a future without waiting, so the ten calls can overlap on the runtime's two
  // threads; run would take them one after another.
  for (int i = 0; i < 10; ++i) calls.push_back(rt.start(pool_of(client)));
  std::set<SpuConnectionPool*> pools;
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = std::move(*f.get());
    ASSERT_TRUE(r);
    pools.insert(r->get());
  }
  EXPECT_EQ(pools.size(), 1u);
  ASSERT_TRUE(eventually([&] { return ctl.watch_count() == 6; }));
  // The client's three watches come first, then those of a single pool. A second pool, even one
  // dropped at once, would add its own labels.
  EXPECT_EQ(ctl.labels(),
            (std::vector<std::string>{"SPU", "Partition", "Topic", "SPU", "Partition", "Topic"}));
}

TEST_F(Pool, ReleaseShutsThePoolsWatchersDown) {
  // Started directly, not through the client, so that `p` is the one holder and giving it up ends
  // the pool.
  auto p =
      rt.run(SpuConnectionPool::start(client->config(), client->socket(), client->watch_version()));
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return ctl.watch_count() == 6; }));
  EXPECT_TRUE(has_message(*log, "starting spu pool"));
  EXPECT_TRUE(eventually([&] { return client->socket()->waiter_count() == 6; }));
  p = platform::unexpected(fluvio::core::AnyError::msg("released"));
  // This message is there as soon as the pointer is dropped. The watchers end on the runtime's
  // threads, so their messages are waited for.
  EXPECT_TRUE(has_message(*log, "dropping spu pool"));
  for (const char* label : {"SPU", "Partition", "Topic"})
    EXPECT_TRUE(eventually([&] { return has_message(*log, std::string(label) + " terminated"); }))
        << label;
  // Their streams are closed too: the connection drops closed streams
  // from its table when the next one opens, so three new watches leave six.
  auto again =
      rt.run(fluvio::core::ClusterMetadata::start(client->socket(), client->watch_version()));
  ASSERT_TRUE(again);
  // Three streams are the client's and three the new ones. Had the pool's streams stayed open,
  // there would be nine.
  EXPECT_TRUE(eventually([&] { return client->socket()->waiter_count() == 6; }))
      << client->socket()->waiter_count();
  // The client's own watchers run on.
  ctl.full_sync<codec::TopicKind>({topic_object("t")});
  // The pool shared the client's connection, so this also shows that its release did not close it.
  EXPECT_TRUE(eventually([&] { return client->metadata().topics->size() == 1; }));
}

TEST_F(Pool, AFailedStartIsRetriedAndLeavesNoWatcherBehind) {
  // Connection 0 is the client's own. The wait below lets the client notice the close before a
  // pool is asked for.
  ctl.sim.connection(0, 5s)->close();
  ASSERT_TRUE(eventually([&] { return has_message(*log, "Topic terminated"); }));
  for (int i = 0; i < 10; ++i) {
    auto p = rt.run(pool_of(client));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "Socket closed");
  }
  // A failed start stores no pool in the client, which is why each of the ten calls tried afresh.
  EXPECT_FALSE(client->spu_pool());
  auto n = [&](const std::string& m) {
    auto rs = log->records();
    return std::count_if(rs.begin(), rs.end(), [&](const auto& r) { return r.message == m; });
  };
  for (const char* label : {"SPU", "Partition", "Topic"})
    EXPECT_EQ(n(std::string(label) + " starting dispatch loop"),
              n(std::string(label) + " terminated"))
        << label;
}

}  // namespace
}  // namespace core_test
