/*
 * Runs connect_cluster against a simulated cluster and checks how an attempt ends: the watch
 * version chosen, the error returned, the requests sent and what stays behind after a failure. A
 * test sets the simulator's API version table and platform version, runs connect_to to its end on
 * the fixture's runtime, then looks at the result, the received requests or the captured log. The
 * table has to be set first, because the attempt is judged by what the simulator reports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cluster_sim/sim_peer.hpp"
#include "core_fixture.hpp"
#include "fluvio/core/client.hpp"
#include "testing/watch_reverse.hpp"

namespace core_test {
namespace {

using fluvio::core::AnyResult;
using fluvio::core::ClusterConnectConfig;
using fluvio::core::FluvioClient;
using testbed::ApiVersionEntry;
using testbed::SimRequest;

asio::awaitable<AnyResult<std::shared_ptr<FluvioClient>>> connect_to(std::string address) {
  ClusterConnectConfig config;
  config.address = std::move(address);
  config.socket_wait = 10s;
  auto connecting = fluvio::core::connect_cluster(std::move(config));
  co_return co_await std::move(connecting);
}

std::vector<ApiVersionEntry> table_with_watch(std::vector<ApiVersionEntry> watch) {
  // Entries are an API key with its lowest and highest version. Key 1004, the watch API, is left
  // out here so that a case can give it once, twice or not at all.
  std::vector<ApiVersionEntry> t = {{0, 0, 25}, {18, 0, 2}, {1003, 0, 23}};
  t.insert(t.end(), watch.begin(), watch.end());
  return t;
}

// The process's descriptors, leaving out the simulator's own sockets (it
// keeps the connections it accepted): every descriptor that is not a TCP
// socket, and the TCP sockets whose peer port is not `sim_port`'s.
std::size_t client_fds(std::uint16_t sim_port) {
  std::set<std::string> sim_side;  // inodes of sockets bound to the simulator's port
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      row >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // The kernel writes these addresses as hex ADDRESS:PORT, so the port is read in base 16:
      // "0100007F:1F90" gives 0x1F90, which is 8080.
      const auto port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      // The local port decides. The client's end of the same connection has the simulator's port
      // as its remote one, and so stays in the count.
      if (port == sim_port) sim_side.insert(inode);
    }
  }
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor closed since it was listed gives an empty target, which matches no socket and
    // is still counted.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // "socket:[12345]" has 14 characters, so substr(8, 5) drops the prefix and the closing bracket
    // and leaves the inode "12345".
    if (target.rfind("socket:[", 0) == 0 && sim_side.count(target.substr(8, target.size() - 9)))
      continue;
    ++n;
  }
  return n;
}

// Members go in reverse order, so the runtime winds its tasks down while the simulator still
// exists.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override { log = platform::log::CaptureSink::install(); }
  void TearDown() override { platform::log::set_sink(nullptr); }

  std::shared_ptr<platform::log::CaptureSink> log;
  testbed::SimPeer sim;
  ClientRuntime rt{2};
};

// The cases pin the client's watch range to 15 through 18 and the choice to the highest version
// both sides have: 10 to 20 gives 18, while 10 to 14 and 19 to 22 miss the range on either side.
// When the key is listed twice, an entry that does not overlap does not spoil the other: 16 to 17
// still gives 17.
TEST_F(Connect, ChoosesTheWatchVersionOrFailsAsIncompatible) {
  const std::string incompatible =
      "Fluvio Client 0.15.2 and Cluster 0.11.0 versions are not compatible. Please use a client "
      "compatible with 0.11.0";
  struct Case {
    std::vector<ApiVersionEntry> watch;
    std::optional<std::int16_t> version;
  } cases[] = {
      {{{1004, 10, 20}}, 18},
      {{{1004, 15, 15}}, 15},
      {{{1004, 10, 14}}, std::nullopt},
      {{{1004, 19, 22}}, std::nullopt},
      {{{1004, 10, 14}, {1004, 16, 17}}, 17},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    sim.set_api_versions(table_with_watch(c.watch), "0.11.0");
    auto client = rt.run(connect_to(sim.address()));
    if (c.version) {
      ASSERT_TRUE(client) << client.error().display();
      EXPECT_EQ((*client)->watch_version(), *c.version);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().display(), incompatible);
      ASSERT_TRUE(client.error().message());
    }
  }
}

// The watch entry here suits the client, so the platform version alone decides. Pre-releases sort
// below their release: 0.9.0-rc.1 is under the minimum of 0.9.0, but 1.0.0-alpha is above it.
TEST_F(Connect, ChecksThePlatformVersionAfterTheWatchApi) {
  struct Case {
    const char* platform;
    bool ok;
  } cases[] = {{"0.8.9", false},
               {"0.9.0", true},
               {"0.9.0-rc.1", false},
               {"1.0.0-alpha", true},
               {"99.0.0", true}};
  for (const auto& c : cases) {
    sim.set_api_versions(table_with_watch({{1004, 0, 18}}), c.platform);
    auto client = rt.run(connect_to(sim.address()));
    EXPECT_EQ(bool(client), c.ok) << c.platform;
    if (!c.ok) {
      ASSERT_TRUE(client.error().client_error());
      const std::string text = client.error().display();
      EXPECT_EQ(text.substr(0, text.find('\n')),
                std::string("Cluster (with platform version ") + c.platform +
                    ") is older than the minimum required version 0.9.0");
      // The hint names the version to install, and nothing to fetch or run.
      EXPECT_NE(text.find(c.platform, text.find('\n')), std::string::npos);
      EXPECT_EQ(text.find("curl"), std::string::npos);
      EXPECT_EQ(text.find("http"), std::string::npos);
    }
  }
  // No usable watch API on an old platform: the watch check speaks first.
  sim.set_api_versions(table_with_watch({{1004, 10, 14}}), "0.8.9");
  auto client = rt.run(connect_to(sim.address()));
  ASSERT_FALSE(client);
  // Both checks would refuse this cluster. The watch check gives a plain message and the platform
  // check a client error, so this tells which one ended the attempt.
  EXPECT_TRUE(client.error().message());
}

TEST_F(Connect, SendsThreeWatchesAsDummyInKindOrder) {
  sim.set_api_versions(table_with_watch({{1004, 15, 15}}), "0.11.0");
  auto client = rt.run(connect_to(sim.address()));
  ASSERT_TRUE(client) << client.error().display();
  std::vector<SimRequest> seen;
  // Four requests make up a connect: the version query, then one watch for each of the three
  // kinds.
  while (seen.size() < 4) {
    auto r = sim.next_request(20s);
    ASSERT_TRUE(r);
    seen.push_back(std::move(*r));
  }
  EXPECT_EQ(seen[0].api_key, 18);
  EXPECT_EQ(seen[0].client_id, "fluvio");
  const char* labels[] = {"SPU", "Partition", "Topic"};
  std::set<std::int32_t> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = seen[i + 1];
    EXPECT_EQ(r.api_key, 1004);
    EXPECT_EQ(r.api_version, 15);
    EXPECT_EQ(r.client_id, "dummy");
    ids.insert(r.correlation_id);
    auto req = testbed::decode_request<codec::ObjectApiWatchRequest>(r);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->inner.ty, labels[i]);
    EXPECT_EQ(req->inner.buf.inner.to_vector(), std::vector<std::uint8_t>(9, 0));
  }
  // A correlation id used twice would leave fewer than three in the set.
  EXPECT_EQ(ids.size(), 3u);
  std::vector<std::string> spans;
  for (const auto& rec : log->records())
    if (rec.message == "create metadata stream") {
      spans.push_back(rec.span);
      ASSERT_TRUE(rec.field("watch_version"));
      EXPECT_EQ(*rec.field("watch_version"), "15");
    }
  EXPECT_EQ(spans, (std::vector<std::string>{"start:start_watch_for_spu:start_watch",
                                             "start:start_watch_for_partition:start_watch",
                                             "start:start_watch_for_topic:start_watch"}));
  EXPECT_TRUE(has_message(*log, "Connecting to Fluvio cluster"));
  for (const auto& rec : log->records())
    if (rec.message == "Connecting to Fluvio cluster") {
      ASSERT_EQ(rec.fields.size(), 1u);
      EXPECT_EQ(rec.fields[0].value, "0.25.0");
    }
}

TEST_F(Connect, TransportFailureShowsTheTransportText) {
  auto client = rt.run(connect_to("127.0.0.1:1"));
  ASSERT_FALSE(client);
  ASSERT_TRUE(client.error().transport_error());
  // The general error passes the transport error's text on unchanged, without a prefix of its own.
  EXPECT_EQ(client.error().display(), client.error().transport_error()->display());
  EXPECT_EQ(client.error().display().rfind("Socket io ", 0), 0u);
}

TEST_F(Connect, FailedAttemptsLeaveNoSocketOrWatcherBehind) {
  // A controller that closes the connection at the Topic watch: the SPU
  // and Partition watchers of each attempt must end with it.
  sim.set_api_versions(table_with_watch({{1004, 0, 18}}), "0.11.0");
  sim.on(1004, [](const std::shared_ptr<testbed::SimConnection>& c, const SimRequest& r) {
    auto req = testbed::decode_request<codec::ObjectApiWatchRequest>(r);
    // Topic is the last of the three watches, so the other two watchers are already under way when
    // the connection goes.
    if (req && req->inner.ty == "Topic") c->close();
  });
  // One attempt first, so that lazily made process-wide state is in place.
  (void)rt.run(connect_to(sim.address()));
  // The baseline is counted once this attempt's watchers have ended; counted earlier, it could
  // include their socket and hide a leak.
  ASSERT_TRUE(eventually([&] { return has_message(*log, "Partition terminated"); }));
  const std::size_t fds = client_fds(sim.port());
  for (int i = 0; i < 5; ++i) (void)rt.run(connect_to(sim.address()));
  for (int i = 0; i < 100; ++i) {
    // Odd rounds fail on the platform version and even rounds on the watch range, so both ways of
    // being refused are checked for leaks.
    if (i % 2)
      sim.set_api_versions(table_with_watch({{1004, 0, 18}}), "0.8.9");
    else
      sim.set_api_versions(table_with_watch({{1004, 19, 22}}), "0.11.0");
    auto client = rt.run(connect_to(sim.address()));
    EXPECT_FALSE(client);
  }
  EXPECT_TRUE(eventually([&] { return client_fds(sim.port()) <= fds; }))
      << client_fds(sim.port()) << " > " << fds;
  EXPECT_TRUE(eventually([&] {
    // Both counts come from one copy of the records, so a line logged between them cannot upset
    // the comparison.
    auto recs = log->records();
    auto count = [&](const std::string& m) {
      return std::count_if(recs.begin(), recs.end(), [&](const auto& r) { return r.message == m; });
    };
    return count("SPU starting dispatch loop") == count("SPU terminated");
  }));
}

}  // namespace
}  // namespace core_test
