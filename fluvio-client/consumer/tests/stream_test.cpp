// The consumer stream over real fetch streams: a simulated leader on
// loopback, the client's own connection and multiplexer, one fetch stream
// per partition.
#include "fluvio/consumer/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "cluster_sim/sim_peer.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/compression/compress.hpp"
#include "platform/log_capture.hpp"
#include "platform/queue.hpp"
#include "platform/select.hpp"
#include "test_runtime.hpp"

namespace consumer_test {
namespace {
using codec::Compression;

// A batch at `base` of the values, compressed as asked, with offset deltas
// `deltas` (0, 1, 2, ... when empty).
codec::Batch<codec::RawRecords> batch(std::int64_t base, std::vector<std::string> values,
                                      Compression kind = Compression::None,
                                      std::vector<std::int64_t> deltas = {}) {
  std::vector<codec::Record> records;
  for (std::size_t i = 0; i < values.size(); ++i) {
    codec::Record r;
    r.value = codec::RecordBytes::from(values[i]);
    r.offset_delta = deltas.empty() ? static_cast<std::int64_t>(i) : deltas[i];
    records.push_back(std::move(r));
  }
  std::vector<std::uint8_t> list;
  codec::Writer w(list);
  EXPECT_TRUE(codec::encode_record_list(records, w));
  auto raw = fluvio::compression::compress(kind, list);
  EXPECT_TRUE(raw);
  codec::Batch<codec::RawRecords> b;
  b.base_offset = base;
  b.header.attributes = static_cast<std::int16_t>(kind);
  b.header.last_offset_delta = static_cast<std::int32_t>(values.size()) - 1;
  b.records.bytes = codec::Bytes::from_vector(std::move(*raw));
  return b;
}

codec::StreamFetchResponse response(std::uint32_t stream_id, std::uint32_t partition,
                                    std::vector<codec::Batch<codec::RawRecords>> batches,
                                    codec::ErrorCode error = {}) {
  codec::StreamFetchResponse r;
  r.topic = "t";
  r.stream_id = stream_id;
  r.partition.partition_index = partition;
  r.partition.error_code = std::move(error);
  r.partition.records.batches = std::move(batches);
  return r;
}

std::string text_of(const ConsumerItem& item) {
  if (auto* r = std::get_if<ConsumedRecord>(&item))
    return std::to_string(r->partition) + "@" + std::to_string(r->offset) + "=" +
           std::string(r->record.value.as_text());
  const auto& e = std::get<codec::ErrorCode>(item);
  if (auto* text = e.payload_as<std::string>(); text && e.kind() == codec::ErrorKind::Other)
    return "error: " + *text;
  return "error: " + e.display();
}

// A simulated leader: it keeps every fetch request so that the test can
// push responses on it, records offset reports and commits (with the time
// each commit came), answers position reports after `update_delay` and
// produce requests at once. Its peer goes first when it is released, so no
// handler runs on what is gone.
class Leader {
 public:
  Leader() {
    sim.on(codec::api_key::kStreamFetch, [this](const auto& c, const testbed::SimRequest& r) {
      auto req = testbed::decode_request<codec::StreamFetchRequest>(r);
      std::lock_guard l(mu_);
      fetches_[req ? req->partition : 0] = {c, r};
    });
    sim.on(codec::api_key::kUpdateOffsets, [this](const auto& c, const testbed::SimRequest& r) {
      auto req = testbed::decode_request<codec::UpdateOffsetsRequest>(r);
      {
        std::lock_guard l(mu_);
        for (const auto& o : req->offsets)
          updates_.push_back(std::to_string(o.offset) + "/" + std::to_string(o.session_id));
      }
      const std::chrono::milliseconds delay{update_delay_ms.load()};
      if (delay.count() == 0) return c->reply_message(r, codec::UpdateOffsetsResponse{});
      std::vector<std::uint8_t> body;
      if (codec::encode(codec::UpdateOffsetsResponse{}, body, r.api_version))
        c->reply_after(delay, r.correlation_id, std::move(body));
    });
    sim.on(
        codec::api_key::kUpdateConsumerOffset, [this](const auto& c, const testbed::SimRequest& r) {
          auto req = testbed::decode_request<codec::UpdateConsumerOffsetRequest>(r);
          {
            std::lock_guard l(mu_);
            commits_.push_back(std::to_string(req->offset) + "/" + std::to_string(req->session_id));
            commit_times_.push_back(std::chrono::steady_clock::now());
          }
          c->reply_message(r, codec::UpdateConsumerOffsetResponse{req->offset, {}});
        });
    sim.on(codec::api_key::kProduce, [](const auto& c, const testbed::SimRequest& r) {
      c->reply_message(r, codec::ProduceResponse{});
    });
  }

  bool has_fetch(std::uint32_t partition) const {
    std::lock_guard l(mu_);
    return fetches_.count(partition) != 0;
  }
  void push(std::uint32_t partition, const codec::StreamFetchResponse& r) {
    auto [c, req] = fetch(partition);
    c->reply_message(req, r);
  }
  void push_raw(std::uint32_t partition, std::vector<std::uint8_t> body) {
    auto [c, req] = fetch(partition);
    c->reply(req.correlation_id, std::move(body));
  }
  std::shared_ptr<testbed::SimConnection> connection(std::uint32_t partition) {
    return fetch(partition).first;
  }
  std::vector<std::string> updates() const {
    std::lock_guard l(mu_);
    return updates_;
  }
  std::vector<std::string> commits() const {
    std::lock_guard l(mu_);
    return commits_;
  }
  std::vector<std::chrono::steady_clock::time_point> commit_times() const {
    std::lock_guard l(mu_);
    return commit_times_;
  }
  std::atomic<int> update_delay_ms{0};  // read by the peer's handler: it outlives the peer

 private:
  std::pair<std::shared_ptr<testbed::SimConnection>, testbed::SimRequest> fetch(
      std::uint32_t partition) {
    std::lock_guard l(mu_);
    return fetches_.at(partition);
  }

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::pair<std::shared_ptr<testbed::SimConnection>, testbed::SimRequest>>
      fetches_;
  std::vector<std::string> updates_;
  std::vector<std::string> commits_;
  std::vector<std::chrono::steady_clock::time_point> commit_times_;

 public:
  testbed::SimPeer sim;
};

asio::awaitable<transport::TResult<codec::ProduceResponse>> produce(transport::RequestSocket s) {
  auto op = s.send_receive(codec::ProduceRequest{});
  co_return co_await std::move(op);
}

struct PartitionSpec {
  PartitionSpec(std::uint32_t partition, std::int64_t start = 0,
                OffsetCommitMode mode = OffsetCommitMode::Auto,
                std::chrono::nanoseconds flush_period = 10s,
                std::optional<std::int64_t> stop_at_end = std::nullopt)
      : partition(partition),
        start(start),
        mode(mode),
        flush_period(flush_period),
        stop_at_end(stop_at_end) {}
  std::uint32_t partition;
  std::int64_t start;
  OffsetCommitMode mode;
  std::chrono::nanoseconds flush_period;
  std::optional<std::int64_t> stop_at_end;
};

class Stream : public ::testing::Test {
 protected:
  void SetUp() override { log = CaptureSink::install(); }
  // The streams of a test are gone by now: their tasks end on their own.
  void TearDown() override {
    tasks.close();
    rt.run(tasks.wait());
    socket.reset();
  }

  transport::RequestSocket connect() {
    auto n = rt.run(connect_to(leader.sim.address()));
    EXPECT_TRUE(n);
    auto mux = transport::new_multiplexer(std::move(n->socket), n->config->multiplexer_options());
    return transport::RequestSocket(n->versions, std::move(mux), n->config);
  }

  ConsumerStream open(const std::vector<PartitionSpec>& specs,
                      std::size_t limit = kMaxBufferedFetchBytes) {
    socket.emplace(connect());
    std::vector<OpenedPartition> parts;
    for (const auto& s : specs) {
      auto stream = rt.run(open_fetch(*socket, s.partition, s.start));
      EXPECT_TRUE(stream);
      auto [tx, rx] = platform::bounded_queue<OffsetTaskMessage>(kOffsetChannelCapacity);
      auto manager = std::make_shared<OffsetManager>(s.mode, s.flush_period, tx);
      parts.push_back(OpenedPartition{s.partition, s.start, s.stop_at_end, std::move(*stream),
                                      *socket, std::move(tx), std::move(rx), std::move(manager),
                                      nullptr});
      EXPECT_TRUE(eventually([&] { return leader.has_fetch(s.partition); }));
    }
    return ConsumerStream::start(rt.executor(), std::move(parts), limit, tasks);
  }

  std::optional<ConsumerItem> next(ConsumerStream& s) { return rt.run(s.next()); }
  std::vector<std::string> take(ConsumerStream& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto item = next(s);
      if (!item) {
        out.push_back("end");
        break;
      }
      out.push_back(text_of(*item));
    }
    return out;
  }
  std::shared_ptr<CaptureSink> log;
  Leader leader;
  TestRuntime rt;
  std::optional<transport::RequestSocket> socket;
  platform::TaskTracker tasks;
};

TEST_F(Stream, MixedCompressionInterleavedInOrderWithinEachPartition) {
  auto s = open({{0}, {1}, {2}});
  // One partition's response at a time, each buffered before the next: the
  // buffer only grows while nothing is taken.
  std::size_t held = 0;
  auto buffered_more = [&] {
    const auto b = s.buffered_bytes();
    return std::exchange(held, std::max(held, b)) < b;
  };
  leader.push(0, response(10, 0,
                          {batch(0, {"a0", "a1"}, Compression::Gzip),
                           batch(2, {"a2"}, Compression::Zstd)}));
  ASSERT_TRUE(eventually(buffered_more));
  leader.push(1, response(11, 1, {batch(5, {"b5", "b6"}, Compression::Snappy)}));
  ASSERT_TRUE(eventually(buffered_more));
  leader.push(2, response(12, 2, {batch(7, {"c7", "c8", "c9"}, Compression::Lz4)}));
  ASSERT_TRUE(eventually(buffered_more));
  // Nothing is reported before the user takes it.
  EXPECT_TRUE(leader.updates().empty());
  auto got = take(s, 8);
  // Every partition's records in their order, under their absolute offsets.
  std::map<char, std::vector<std::string>> per;
  for (const auto& g : got) per[g[0]].push_back(g);
  EXPECT_EQ(per['0'], (std::vector<std::string>{"0@0=a0", "0@1=a1", "0@2=a2"}));
  EXPECT_EQ(per['1'], (std::vector<std::string>{"1@5=b5", "1@6=b6"}));
  EXPECT_EQ(per['2'], (std::vector<std::string>{"2@7=c7", "2@8=c8", "2@9=c9"}));
  // With all three buffered, the takes go round the partitions.
  std::set<char> first3{got[0][0], got[1][0], got[2][0]};
  EXPECT_EQ(first3.size(), 3u);
  // One report per response, with the next offset and the stream's id.
  ASSERT_TRUE(eventually([&] { return leader.updates().size() == 3; }));
  auto updates = leader.updates();
  std::sort(updates.begin(), updates.end());
  EXPECT_EQ(updates, (std::vector<std::string>{"10/12", "3/10", "7/11"}));
}

// A partition that becomes ready while another is being walked takes its
// turn at once, not after the other's backlog.
TEST_F(Stream, APartitionReadyLaterTakesTurnsWithABacklog) {
  auto s = open({{0}, {1}});
  leader.push(0, response(1, 0, {batch(0, {"a", "b", "c", "d", "e", "f"})}));
  EXPECT_EQ(take(s, 1), (std::vector<std::string>{"0@0=a"}));
  std::size_t held = s.buffered_bytes();
  leader.push(1, response(2, 1, {batch(0, {"x", "y"})}));
  ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > held; }));
  const auto got = take(s, 4);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& g) { return g[0] == '1'; }), 2)
      << ::testing::PrintToString(got);
  EXPECT_NE(got[0][0], got[1][0]) << ::testing::PrintToString(got);
  EXPECT_EQ(take(s, 3), (std::vector<std::string>{"0@3=d", "0@4=e", "0@5=f"}));
}

TEST_F(Stream, OffsetsAreBasePlusIndexFromTheStartOffset) {
  auto s = open({{0, 101}});
  leader.push(0, response(1, 0, {batch(100, {"x", "y", "z"})}));
  leader.push(0, response(1, 0, {batch(200, {"p", "q", "r"}, Compression::None, {0, 5, 9})}));
  EXPECT_EQ(take(s, 4), (std::vector<std::string>{"0@101=y", "0@102=z", "0@200=p", "0@201=q"}));
  // The dropped record moved no offset.
  EXPECT_EQ(s.offset_managers()[0]->store().seen(), 201);
}

TEST_F(Stream, ErrorCodeAfterTheBatchesAndBadBatchThenTheNext) {
  auto s = open({{0}});
  auto bad = batch(2, {"never"});
  bad.header.attributes = 5;
  leader.push(0, response(1, 0, {batch(0, {"a"}), batch(1, {"b"})},
                          codec::ErrorCode(codec::ErrorKind::OffsetOutOfRange)));
  leader.push(0, response(1, 0, {bad, batch(3, {"d"}, Compression::Gzip)}));
  auto got = take(s, 5);
  EXPECT_EQ(got[0], "0@0=a");
  EXPECT_EQ(got[1], "0@1=b");
  EXPECT_EQ(got[2], "error: " + codec::ErrorCode(codec::ErrorKind::OffsetOutOfRange).display());
  EXPECT_EQ(got[3], "error: unknown compression format: i8 representation: 5");
  EXPECT_EQ(got[4], "0@3=d");
}

TEST_F(Stream, FirstItemAnErrorEndsThatPartitionOnlyWithoutAnOffsetTask) {
  auto s = open({{0}, {1}});
  leader.push_raw(0, {0x01});  // does not decode
  leader.push(1, response(2, 1, {batch(0, {"b"})}));
  EXPECT_EQ(take(s, 1), std::vector<std::string>{"1@0=b"});
  ASSERT_TRUE(eventually([&] { return log->count(Level::Info, "stream ended") == 1; }));
  // Only partition 1 reports its position.
  EXPECT_TRUE(eventually([&] { return leader.updates().size() == 1; }));
  EXPECT_EQ(leader.updates(), std::vector<std::string>{"1/2"});
}

TEST_F(Stream, ConnectionEndIsAnItemThenTheEnd) {
  auto s = open({{0}});
  leader.push(0, response(1, 0, {batch(0, {"a"})}));
  EXPECT_EQ(take(s, 1), std::vector<std::string>{"0@0=a"});
  leader.connection(0)->close();
  EXPECT_EQ(take(s, 2), (std::vector<std::string>{"error: Socket closed", "end"}));
  EXPECT_EQ(log->count(Level::Error, "error in stream"), 1u);
  // Ended: it stays so.
  EXPECT_FALSE(next(s).has_value());
}

TEST_F(Stream, StopAtEndAfterTheRecordsThatExisted) {
  auto s = open({{0, 0, OffsetCommitMode::None, 10s, 5}, {1, 0, OffsetCommitMode::None, 10s, 0}});
  leader.push(0, response(1, 0, {batch(0, {"a", "b", "c"})}));
  leader.push(0, response(1, 0, {batch(3, {"d", "e", "f", "g"})}));
  leader.push(0, response(1, 0, {batch(7, {"never"})}));
  EXPECT_EQ(take(s, 8), (std::vector<std::string>{"0@0=a", "0@1=b", "0@2=c", "0@3=d", "0@4=e",
                                                  "0@5=f", "0@6=g", "end"}));
}

TEST_F(Stream, CommitsOneBehindAfterThePeriodAndTheLastOneAtRelease) {
  {
    auto s = open({{0, 0, OffsetCommitMode::Auto, 1s}});
    leader.push(0, response(9, 0, {batch(0, {"a", "b"})}));
    EXPECT_EQ(take(s, 2), (std::vector<std::string>{"0@0=a", "0@1=b"}));
    std::this_thread::sleep_for(1100ms);  // into a later whole second than the first record's
    leader.push(0, response(9, 0, {batch(2, {"c", "d"})}));
    EXPECT_EQ(take(s, 2), (std::vector<std::string>{"0@2=c", "0@3=d"}));
    // "c", taken a period after "b", commits "b".
    ASSERT_TRUE(eventually([&] {
      auto c = leader.commits();
      return std::find(c.begin(), c.end(), "1/9") != c.end();
    }));
    // Buffered but never taken: neither reported nor committed.
    leader.push(0, response(9, 0, {batch(4, {"e"})}));
    ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > 0; }));
  }
  ASSERT_TRUE(eventually([&] {
    auto c = leader.commits();
    return !c.empty() && c.back() == "3/9";
  }));
  // The periods are counted in whole seconds of the clock: a slow machine
  // may also have crossed into the next one between the open and "b" (which
  // then commits "a") or between "c" and "d" (which then commits "c").
  const std::vector<std::vector<std::string>> accepted{
      {"1/9", "3/9"}, {"0/9", "1/9", "3/9"}, {"1/9", "2/9", "3/9"}, {"0/9", "1/9", "2/9", "3/9"}};
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), leader.commits()), accepted.end())
      << ::testing::PrintToString(leader.commits());
  // Logged once the final commit's answer is in: it shows what was accepted.
  EXPECT_TRUE(eventually([&] {
    return log->count(Level::Info,
                      "offsets flushed on drop, with: OffsetLocalStore { seen: 3, comitted: 3, "
                      "flushed: 3 }") == 1;
  }));
  EXPECT_TRUE(
      eventually([&] { return log->count(Level::Debug, "offset fetch update loop end") == 1; }));
  EXPECT_EQ(leader.updates().size(), 2u);  // the untaken response was never reported
}

TEST_F(Stream, UnreadStreamDoesNotHoldUpTheConnection) {
  auto s = open({{0}});
  // Every response is of one size: all 25 are off the connection once the
  // buffer holds 25 times the first. None is reported before it is taken.
  leader.push(0, response(1, 0, {batch(0, {"cmd"})}));
  ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > 0; }));
  const auto one = s.buffered_bytes();
  for (int i = 1; i < 25; ++i) leader.push(0, response(1, 0, {batch(i, {"cmd"})}));
  ASSERT_TRUE(eventually([&] { return s.buffered_bytes() == 25 * one; }));
  EXPECT_TRUE(leader.updates().empty());
  // A request on the same connection, with the consumer not polled: a hang
  // guard, the reply comes at once.
  auto reply = rt.start(produce(*socket));
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*reply.get());
  EXPECT_EQ(take(s, 1), std::vector<std::string>{"0@0=cmd"});
}

TEST_F(Stream, BeyondTheBoundTheConnectionWaits) {
  // Below what one response needs, one response is still always admitted.
  auto s = open({{0}}, 1);
  for (int i = 0; i < 3; ++i) leader.push(0, response(1, 0, {batch(i, {"x"})}));
  // The first is buffered; the pump takes no more from the connection,
  // which keeps the other two. Nothing is reported before it is taken.
  ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > 0; }));
  const auto one = s.buffered_bytes();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(leader.updates().empty());
  EXPECT_EQ(s.buffered_bytes(), one);
  EXPECT_EQ(take(s, 3), (std::vector<std::string>{"0@0=x", "0@1=x", "0@2=x"}));
}

TEST_F(Stream, CommitOfTheRecordsTakenIsNotHeldUpByABurstOfPositionReports) {
  // The leader answers every position report half a second late, while
  // 150 responses arrive and 3 of their records are taken.
  leader.update_delay_ms = 500;
  std::chrono::steady_clock::time_point released;
  {
    auto s = open({{0}});
    // Every response is of one size: all 150 are buffered once the buffer
    // holds 150 times the first.
    leader.push(0, response(4, 0, {batch(0, {"cmd"})}));
    ASSERT_TRUE(eventually([&] { return s.buffered_bytes() > 0; }));
    const auto one = s.buffered_bytes();
    for (int i = 1; i < 150; ++i) leader.push(0, response(4, 0, {batch(i, {"cmd"})}));
    ASSERT_TRUE(eventually([&] { return s.buffered_bytes() == 150 * one; }));
    EXPECT_EQ(take(s, 3), (std::vector<std::string>{"0@0=cmd", "0@1=cmd", "0@2=cmd"}));
    released = std::chrono::steady_clock::now();
  }
  // The commit of the third record, and only of what was taken.
  ASSERT_TRUE(eventually([&] { return leader.commits().size() == 1; }, 5s));
  EXPECT_EQ(leader.commits(), std::vector<std::string>{"2/4"});
  // A behaviour check with a generous margin: it waits for the one report
  // in flight at most, not behind a queue of them.
  EXPECT_LT(leader.commit_times()[0] - released, 1s);
  EXPECT_EQ(log->count(Level::Warn, "flush on drop failed: sending into a full channel"), 0u);
  // The reports were kept to the newest: far fewer than the responses.
  EXPECT_LT(leader.updates().size(), 10u);
}

TEST_F(Stream, IsASelectBranchThatLosesNothing) {
  auto s = open({{0}});
  auto queue = platform::bounded_queue<int>(4);  // no structured binding: the lambda uses it
  auto& tx = queue.first;
  auto& rx = queue.second;
  leader.push(0, response(1, 0, {batch(0, {"a", "b", "c"})}));
  ASSERT_TRUE(tx.try_send(1));
  std::vector<std::string> got;
  auto loop = [&]() -> asio::awaitable<void> {
    enum Won : std::size_t { kStream, kQueue };  // the select's branches, in order
    while (got.size() < 4) {
      auto r = co_await platform::select(s, rx);
      if (r.index() == kStream)
        got.push_back(text_of(*std::get<kStream>(r)));
      else
        got.push_back("queue " + std::to_string(*std::get<kQueue>(r)));
    }
  };
  rt.run(loop());
  std::vector<std::string> records;
  for (const auto& g : got)
    if (g != "queue 1") records.push_back(g);
  EXPECT_EQ(records, (std::vector<std::string>{"0@0=a", "0@1=b", "0@2=c"}));
}

}  // namespace
}  // namespace consumer_test
