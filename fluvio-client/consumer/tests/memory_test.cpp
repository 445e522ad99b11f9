// The consumer's memory while nobody takes its records and the leader
// keeps sending (all it has at once), the client's memory grows by no more than
// the stated bound (kMaxBufferedFetchBytes, or one response in the buffer
// and the connection's responses in transit when they are larger) and a
// few MB, for small, default-sized and large responses. The leaders run in
// child processes, so that what they queue for sending is not counted here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cluster_sim/cluster_sim.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/compression/compress.hpp"
#include "fluvio/consumer/stream.hpp"
#include "platform/sanitizers.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {

using namespace fluvio::consumer;
using namespace std::chrono_literals;
namespace codec = fluvio::codec;
namespace transport = fluvio::transport;

constexpr std::size_t kPushedBytes = 64u << 20;
// 64 KiB, the default fetch size, and responses eight times larger than
// the request asks for.
constexpr std::size_t kResponseSizes[] = {64u << 10, 1u << 20, 8u << 20};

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

// The child: a leader that answers the fetch request with all it has at
// once: 64 MiB, and at least 16 responses, several times what the client
// may hold.
[[noreturn]] void run_leader(int port_fd, std::size_t size) {
  testing::ClusterSim sim;
  sim.on(codec::api_key::kStreamFetch, [size](const auto& c, const testing::SimRequest& req) {
    const std::size_t total = std::max<std::size_t>(kPushedBytes / size, 16);
    for (std::size_t i = 0; i < total; ++i)
      c->reply_message(req, big_response(static_cast<std::int64_t>(i), size));
  });
  sim.on(codec::api_key::kUpdateOffsets, [](const auto& c, const testing::SimRequest& req) {
    c->reply_message(req, codec::UpdateOffsetsResponse{});
  });
  const std::uint16_t port = sim.port();
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  for (;;) pause();
}

// What the consumer may hold of one partition's responses of this size.
std::size_t stated_bound(std::size_t response_bytes) {
  return std::max(kMaxBufferedFetchBytes, (kFetchResponsesInTransit + 1) * response_bytes);
}

struct Leader {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

TEST(ConsumerMemory, UnreadStreamStaysWithinItsBound) {
  if (platform::kAddressSanitizer || platform::kThreadSanitizer) {
    // The sanitizers keep freed blocks in quarantine and shadow memory beside
    // every allocation, so the resident size no longer tells what is held.
    GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
  }
  // Every leader before any thread of this process starts.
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
  for (const std::size_t size : kResponseSizes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      run_leader(fds[1], size);
    }
    close(fds[1]);
    leaders.push_back({child, 0});
    ASSERT_EQ(read(fds[0], &leaders.back().port, sizeof(std::uint16_t)),
              static_cast<ssize_t>(sizeof(std::uint16_t)));
    close(fds[0]);
  }

  for (std::size_t k = 0; k < leaders.size(); ++k) {
    const std::size_t size = kResponseSizes[k];
    SCOPED_TRACE("responses of " + std::to_string(size) + " bytes");
    TestRuntime rt;
    platform::TaskTracker tasks;
    auto n = rt.run(connect_to("127.0.0.1:" + std::to_string(leaders[k].port)));
    ASSERT_TRUE(n);
    auto mux = transport::new_multiplexer(std::move(n->socket), n->config->multiplexer_options());
    transport::RequestSocket socket(n->versions, std::move(mux), n->config);
    const std::size_t before = rss_bytes();
    {
      auto stream = rt.run(open_fetch(socket));
      ASSERT_TRUE(stream);
      auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
      std::vector<OpenedPartition> parts;
      parts.push_back(
          OpenedPartition{0, 0, std::nullopt, std::move(*stream), socket, tx, std::move(rx),
                          std::make_shared<OffsetManager>(OffsetCommitMode::None, 10s, tx),
                          kDefaultMaxFetchBytes, nullptr});
      { auto released = std::move(tx); }
      auto s =
          ConsumerStream::start(rt.executor(), std::move(parts), kMaxBufferedFetchBytes, tasks);

      // The buffer fills as far as it goes and the connection's own queue
      // behind it, then the connection waits: nothing grows any more.
      ASSERT_TRUE(eventually([&] {
        const auto b = s.buffered_bytes();
        const auto r = rss_bytes();
        std::this_thread::sleep_for(300ms);
        const auto now = rss_bytes();
        return b > 0 && b == s.buffered_bytes() && now < r + (256u << 10);
      }));
      EXPECT_LE(s.buffered_bytes(), stated_bound(size));
      const std::size_t grown = rss_bytes() - std::min(before, rss_bytes());
      EXPECT_LE(grown, stated_bound(size) + (4u << 20)) << "grew by " << grown;
      RecordProperty("rss_growth_bytes_" + std::to_string(size), std::to_string(grown));

      // Still a working stream: the records come in order.
      for (std::int64_t i = 0; i < 3; ++i) {
        auto item = rt.run(s.next());
        ASSERT_TRUE(item);
        ASSERT_TRUE(std::holds_alternative<ConsumedRecord>(*item));
        EXPECT_EQ(std::get<ConsumedRecord>(*item).offset, i);
      }
    }
    tasks.close();
    rt.run(tasks.wait());
  }
}

}  // namespace
}  // namespace consumer_test
