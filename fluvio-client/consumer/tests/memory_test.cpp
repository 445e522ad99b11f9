// The consumer's memory while nobody takes its records and the leader
// keeps sending (all it has at once): the client's memory grows by no more
// than the stated bound (kMaxBufferedFetchBytes, or one response when that
// costs more) and a few MB, for small, default-sized and large responses,
// and for one, eight and twenty partitions, each on a connection of its
// own or all on one. The leaders run in child processes, so that what they
// queue for sending is not counted here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/compression/compress.hpp"
#include "fluvio/consumer/stream.hpp"
#include "platform/sanitizers.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {
// More than the bound, however many partitions share it.
constexpr std::size_t kPushedBytes = 48u << 20;

struct Case {
  std::size_t partitions;
  std::size_t response_bytes;
  bool one_connection;  // every fetch stream on the same connection
};
// 64 KiB, the default fetch size, and responses eight times larger than
// the request asks for.
constexpr Case kCases[] = {
    {1, 64u << 10, false}, {1, 1u << 20, false},  {1, 8u << 20, false},
    {8, 1u << 20, false},  {20, 1u << 20, false}, {20, 1u << 20, true},
};

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

codec::StreamFetchResponse big_response(std::int64_t base, std::size_t size) {
  codec::Record r;
  r.value = codec::RecordBytes::from(std::string(size, 'v'));
  std::vector<std::uint8_t> list;
  codec::Writer w(list);
  (void)codec::encode_record_list({r}, w);
  codec::Batch<codec::RawRecords> b;
  b.base_offset = base;
  b.header.last_offset_delta = 0;
  b.records.bytes = codec::Bytes::from_vector(std::move(list));
  codec::StreamFetchResponse resp;
  resp.topic = "t";
  resp.stream_id = 1;
  resp.partition.records.batches.push_back(std::move(b));
  return resp;
}

// The child: a leader that answers each fetch request with all it has at
// once: kPushedBytes over all partitions, and at least 4 responses each.
[[noreturn]] void run_leader(int port_fd, const Case& c) {
  testbed::SimPeer sim;
  const std::size_t size = c.response_bytes;
  const std::size_t total = std::max<std::size_t>(kPushedBytes / size / c.partitions + 1, 4);
  sim.on(codec::api_key::kStreamFetch,
         [size, total](const auto& conn, const testbed::SimRequest& req) {
           for (std::size_t i = 0; i < total; ++i)
             conn->reply_message(req, big_response(static_cast<std::int64_t>(i), size));
         });
  sim.on(codec::api_key::kUpdateOffsets, [](const auto& conn, const testbed::SimRequest& req) {
    conn->reply_message(req, codec::UpdateOffsetsResponse{});
  });
  const std::uint16_t port = sim.port();
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  for (;;) pause();
}

// What the consumer may hold of responses of this size: the budget, or one
// response alone when it costs more.
std::size_t stated_bound(std::size_t response_bytes) {
  return std::max(kMaxBufferedFetchBytes, fetch_frame_cost(response_bytes + 256));
}

struct Leader {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// What a client run reports to the test.
struct Outcome {
  std::size_t charged = 0;  // what the budget counts once nothing grows
  std::size_t grown = 0;    // the resident size's growth meanwhile
  bool settled = false;     // nothing grew any more within the hang guard
  bool in_order = false;    // then the first records came, in order
};

// One case's client: in a process of its own, so that its resident size
// is its own, not what earlier cases freed.
Outcome run_client(const Case& c, std::uint16_t port) {
  Outcome out;
  TestRuntime rt;
  platform::TaskTracker tasks;
  // The stream's connections read under its budget, as the pool makes them.
  auto budget = make_fetch_budget();
  std::vector<transport::RequestSocket> sockets;
  for (std::size_t p = 0; p < (c.one_connection ? 1 : c.partitions); ++p) {
    auto n = rt.run(connect_to("127.0.0.1:" + std::to_string(port)));
    if (!n) return out;
    auto options = n->config->multiplexer_options();
    options.read_budget = budget;
    auto mux = transport::new_multiplexer(std::move(n->socket), options);
    sockets.emplace_back(n->versions, std::move(mux), n->config);
  }
  const std::size_t before = rss_bytes();
  {
    std::vector<OpenedPartition> parts;
    for (std::size_t p = 0; p < c.partitions; ++p) {
      const auto& socket = sockets[c.one_connection ? 0 : p];
      auto stream = rt.run(open_fetch(socket, static_cast<std::uint32_t>(p)));
      if (!stream) return out;
      auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
      parts.push_back(OpenedPartition{
          static_cast<std::uint32_t>(p), 0, std::nullopt, std::move(*stream), socket, tx,
          std::move(rx), std::make_shared<OffsetManager>(OffsetCommitMode::None, 10s, tx),
          nullptr});
    }
    auto s = ConsumerStream::start(rt.executor(), std::move(parts), budget, tasks);

    // The budget fills as far as it goes, then the connections wait:
    // nothing grows any more.
    out.settled = eventually([&] {
      const auto b = s.charged_bytes();
      const auto r = rss_bytes();
      std::this_thread::sleep_for(300ms);
      const auto now = rss_bytes();
      return b > 0 && b == s.charged_bytes() && now < r + (256u << 10);
    });
    out.charged = s.charged_bytes();
    out.grown = rss_bytes() - std::min(before, rss_bytes());

    // Still a working stream: each partition's records come in order.
    std::vector<std::int64_t> next_offset(c.partitions, 0);
    out.in_order = true;
    for (int i = 0; i < 3; ++i) {
      auto item = rt.run(s.next());
      if (!item || !std::holds_alternative<ConsumedRecord>(*item)) {
        out.in_order = false;
        break;
      }
      const auto& r = std::get<ConsumedRecord>(*item);
      out.in_order = out.in_order && r.offset == next_offset[r.partition]++;
    }
  }
  tasks.close();
  rt.run(tasks.wait());
  return out;
}

TEST(ConsumerMemory, UnreadStreamStaysWithinItsBound) {
  if (platform::kAddressSanitizer || platform::kThreadSanitizer) {
    // The sanitizers keep freed blocks in quarantine and shadow memory beside
    // every allocation, so the resident size no longer tells what is held.
    GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
  }
  // Every child before any thread of this process starts.
  std::vector<Leader> leaders;
  struct Reap {  // whatever the outcome, the children go
    std::vector<Leader>& all;
    ~Reap() {
      for (const auto& l : all) {
        kill(l.pid, SIGKILL);
        waitpid(l.pid, nullptr, 0);
      }
    }
  } reap{leaders};
  for (const Case& c : kCases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      run_leader(fds[1], c);
    }
    close(fds[1]);
    leaders.push_back({child, 0});
    ASSERT_EQ(read(fds[0], &leaders.back().port, sizeof(std::uint16_t)),
              static_cast<ssize_t>(sizeof(std::uint16_t)));
    close(fds[0]);
  }

  for (std::size_t k = 0; k < leaders.size(); ++k) {
    const Case& c = kCases[k];
    const std::size_t size = c.response_bytes;
    SCOPED_TRACE(std::to_string(c.partitions) + " partitions, responses of " +
                 std::to_string(size) + " bytes" + (c.one_connection ? ", one connection" : ""));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      close(fds[0]);
      const Outcome o = run_client(c, leaders[k].port);
      _exit(write(fds[1], &o, sizeof o) == sizeof o ? 0 : 1);
    }
    close(fds[1]);
    Outcome o;
    const bool reported = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(client, &status, 0);
    ASSERT_TRUE(reported) << "the client ended without a report, status " << status;
    EXPECT_TRUE(o.settled);
    EXPECT_LE(o.charged, stated_bound(size));
    EXPECT_LE(o.grown, stated_bound(size) + (2u << 20)) << "grew by " << o.grown;
    EXPECT_TRUE(o.in_order);
    RecordProperty("rss_growth_bytes_" + std::to_string(c.partitions) + "_" + std::to_string(size) +
                       (c.one_connection ? "_shared" : ""),
                   std::to_string(o.grown));
  }
}

}  // namespace
}  // namespace consumer_test
