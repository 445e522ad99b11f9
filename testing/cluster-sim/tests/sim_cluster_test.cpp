// The simulated cluster's main paths, driven by the client's own transport:
// the watches with their syncs, produce with its faults, offsets, the fetch
// stream with appended records, the waits for records, the network layer's
// writes from several threads at once, and the compression of the
// simulator's own batches against the machine's tools.
#include "cluster_sim/sim_cluster.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "fluvio/transport/multiplexer.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "testing/run_to_end.hpp"

namespace {

namespace asio = boost::asio;
namespace codec = fluvio::codec;
namespace tr = fluvio::transport;
using namespace std::chrono_literals;

// The client side: its own io_context on its own thread.
class Client {
 public:
  Client() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Client() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return testbed::run_to_end(asio::make_strand(ioc_), std::move(op), 20s);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

asio::awaitable<tr::TResult<tr::RequestSocket>> connect_to(std::string addr, std::string client) {
  tr::ConnectorConfig c;
  c.address = std::move(addr);
  c.client_id = std::move(client);
  c.connector = std::make_unique<tr::TcpConnector>();
  auto op = tr::connect(std::move(c));
  auto n = co_await std::move(op);
  if (!n) co_return platform::unexpected(n.error());
  auto config = n->config;
  auto mux = tr::new_multiplexer(std::move(n->socket), config->multiplexer_options());
  co_return tr::RequestSocket(std::move(n->versions), std::move(mux), std::move(config));
}

template <class R>
asio::awaitable<tr::TResult<typename R::Response>> exchange(const tr::RequestSocket* s, R body) {
  auto op = s->send_receive(std::move(body));
  co_return co_await std::move(op);
}

template <class R>
asio::awaitable<tr::TResult<tr::ResponseStream<R>>> stream(const tr::RequestSocket* s, R body,
                                                           std::int16_t ver) {
  auto msg = s->new_request(std::move(body), ver);
  auto op = s->socket()->create_stream(std::move(msg), 10);
  co_return co_await std::move(op);
}

template <class R>
asio::awaitable<std::optional<tr::TResult<typename R::Response>>> next(tr::ResponseStream<R>* s) {
  auto op = s->next();
  co_return co_await std::move(op);
}

codec::ObjectApiWatchRequest watch_request(std::string label) {
  std::vector<std::uint8_t> sub;
  (void)codec::encode(codec::WatchSubscription{}, sub, 15);
  return {codec::TypeBuffer{15, std::move(label),
                            codec::ByteBuf{codec::Bytes::from_vector(std::move(sub))}}};
}

template <class Kind>
codec::WatchUpdate<Kind> update_of(const codec::ObjectApiWatchResponse& r) {
  auto u = codec::downcast<Kind>(r.inner);
  EXPECT_TRUE(u && *u);
  return u && *u ? **u : codec::WatchUpdate<Kind>{};
}

TEST(SimCluster, WatchesGetAFullSyncThenEveryChange) {
  testbed::SimCluster cluster({.topics = {{"t", 2, codec::CompressionAlgorithm::Gzip}}});
  Client client;
  auto ctl = client.run(connect_to(cluster.address(), "dummy"));
  ASSERT_TRUE(ctl);
  auto spus = client.run(stream(&*ctl, watch_request("SPU"), 15));
  auto topics = client.run(stream(&*ctl, watch_request("Topic"), 15));
  ASSERT_TRUE(spus && topics);

  auto first = client.run(next(&*spus));
  ASSERT_TRUE(first && *first);
  auto spu_sync = update_of<codec::SpuKind>(**first);
  ASSERT_EQ(spu_sync.all_objects.size(), 1u);
  EXPECT_EQ(spu_sync.all_objects[0].spec.id, 5001);
  EXPECT_EQ(spu_sync.all_objects[0].spec.public_endpoint.port, cluster.spu().port());

  auto topic_sync = update_of<codec::TopicKind>(**client.run(next(&*topics)));
  ASSERT_EQ(topic_sync.all_objects.size(), 1u);
  EXPECT_EQ(codec::partition_count(topic_sync.all_objects[0].spec), 2);
  EXPECT_EQ(topic_sync.all_objects[0].spec.compression, codec::CompressionAlgorithm::Gzip);

  cluster.add_topic({"u", 1});
  auto change = update_of<codec::TopicKind>(**client.run(next(&*topics)));
  ASSERT_EQ(change.changes.size(), 1u);
  EXPECT_TRUE(change.all_objects.empty());
  EXPECT_EQ(change.changes[0].content.name, "u");
  EXPECT_GT(change.epoch, topic_sync.epoch);

  // A hand-made update of the wrong kind on the topic stream, and an
  // envelope cut short, which the client's decoder refuses.
  ASSERT_TRUE(cluster.wait_for_watches(2, 5s));
  auto ws = cluster.watches();
  EXPECT_EQ(ws[1].label, "Topic");
  EXPECT_EQ(ws[1].client_id, "dummy");
  EXPECT_EQ(ws[1].subscription, std::vector<std::uint8_t>(9, 0));
  cluster.push(codec::WatchUpdate<codec::SpuKind>{7, {}, {}}, ws[1].index);
  auto wrong = client.run(next(&*topics));
  ASSERT_TRUE(wrong && *wrong);
  EXPECT_EQ((*wrong)->inner.ty, "SPU");
  cluster.push_cut_short(ws[1].index);
  auto cut = client.run(next(&*topics));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
}

TEST(SimCluster, ProduceStoresBatchesAndFollowsItsScript) {
  testbed::SimCluster cluster({.topics = {{"t", 1}}});
  Client client;
  auto spu = client.run(connect_to(cluster.spu().address(), "fluvio"));
  ASSERT_TRUE(spu);
  auto request = [](const std::vector<std::string>& values) {
    codec::ProduceRequest r;
    r.timeout = platform::Duration{1, 500'000'000};
    codec::TopicProduceData t;
    t.name = "t";
    for (const auto& v : values) {
      codec::PartitionProduceData p;
      p.records.batches.push_back(
          *testbed::sim_batch({testbed::sim_record(v)}, codec::Compression::Gzip));
      t.partitions.push_back(std::move(p));
    }
    r.topics.push_back(std::move(t));
    return r;
  };
  auto resp = client.run(exchange(&*spu, request({"hello", "world"})));
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->responses.at(0).partitions.size(), 2u);
  EXPECT_EQ(resp->responses[0].partitions[0].base_offset, 0);
  EXPECT_EQ(resp->responses[0].partitions[1].base_offset, 1);
  auto stored = cluster.records("t", 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].value, "world");
  EXPECT_EQ(stored[1].offset, 1);
  EXPECT_TRUE(cluster.batches("t", 0)[0].crc_ok);

  cluster.spu().fail_next_produce(codec::ErrorCode(codec::ErrorKind::StorageError));
  cluster.spu().short_next_produce(1);
  auto refused = client.run(exchange(&*spu, request({"no"})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->responses[0].partitions[0].error_code.kind(), codec::ErrorKind::StorageError);
  auto fewer = client.run(exchange(&*spu, request({"a", "b", "c"})));
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->responses[0].partitions.size(), 1u);
  EXPECT_EQ(cluster.end_offset("t", 0), 3);

  testbed::ProduceScript per_entry;
  per_entry.entry_errors = {{}, codec::ErrorCode(codec::ErrorKind::MessageTooLarge)};
  cluster.spu().script_produce(per_entry);
  auto mixed = client.run(exchange(&*spu, request({"kept", "refused"})));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->responses[0].partitions[0].base_offset, 3);
  EXPECT_EQ(mixed->responses[0].partitions[1].error_code.kind(), codec::ErrorKind::MessageTooLarge);
  EXPECT_EQ(cluster.end_offset("t", 0), 4);

  cluster.spu().close_on_next_produce();
  EXPECT_FALSE(client.run(exchange(&*spu, request({"lost"}))));
  EXPECT_EQ(cluster.spu().produce_requests().size(), 5u);
}

TEST(SimCluster, FetchStreamsCarryStoredAndAppendedRecordsAndOffsetsAreRecorded) {
  testbed::SimCluster cluster({.topics = {{"t", 1, codec::CompressionAlgorithm::Zstd}}});
  cluster.append("t", 0, "first");
  Client client;
  auto spu = client.run(connect_to(cluster.spu().address(), "fluvio"));
  ASSERT_TRUE(spu);

  codec::FetchOffsetsRequest q;
  q.topics.push_back({"t", {{0}}});
  auto offsets = client.run(exchange(&*spu, q));
  ASSERT_TRUE(offsets);
  EXPECT_EQ(offsets->topics.at(0).partitions.at(0).last_stable_offset, 1);

  codec::StreamFetchRequest f;
  f.topic = "t";
  f.max_bytes = 1048890;
  f.consumer_id = "c1";
  auto s = client.run(stream(&*spu, f, 23));
  ASSERT_TRUE(s);
  auto first = client.run(next(&*s));
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->partition.records.batches.size(), 1u);
  EXPECT_EQ((*first)->partition.records.batches[0].header.attributes, 4);
  const auto id = (*first)->stream_id;
  // The position report lets the next response go.
  ASSERT_TRUE(client.run(exchange(&*spu, codec::UpdateOffsetsRequest{{{1, id}}})));
  cluster.append("t", 0, "second");
  auto second = client.run(next(&*s));
  ASSERT_TRUE(second && *second);
  ASSERT_EQ((*second)->partition.records.batches.size(), 1u);
  EXPECT_EQ((*second)->partition.records.batches[0].base_offset, 1);
  auto recs = testbed::sim_batch_records((*second)->partition.records.batches[0]);
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)[0].value.as_text(), "second");

  ASSERT_TRUE(client.run(exchange(&*spu, codec::UpdateOffsetsRequest{{{2, id}}})));
  auto commit = client.run(exchange(&*spu, codec::UpdateConsumerOffsetRequest{1, id}));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->error_code.kind(), codec::ErrorKind::None);
  ASSERT_EQ(cluster.spu().offset_updates().size(), 2u);
  EXPECT_EQ(cluster.spu().offset_updates()[1].offset, 2);
  auto commits = cluster.spu().offset_commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].consumer_id, std::optional<std::string>("c1"));
  EXPECT_EQ(commits[0].topic, "t");

  cluster.spu().push_fetch_error(cluster.spu().fetch_streams().at(0),
                                 codec::ErrorCode(codec::ErrorKind::OffsetOutOfRange));
  auto err = client.run(next(&*s));
  ASSERT_TRUE(err && *err);
  EXPECT_EQ((*err)->partition.error_code.kind(), codec::ErrorKind::OffsetOutOfRange);
}

// A fetch response with stored batches is the codec's encoding of that
// response, byte for byte, at every version, whether one response holds
// every batch or each its own: the batch CRCs computed afresh (also for a
// batch the producer sent with a wrong one), a schema id kept. What the
// batch was stored with stays readable beside it.
TEST(SimCluster, FetchResponsesOfStoredBatchesAreTheEncodedResponses) {
  auto plain = testbed::sim_batch({testbed::sim_record("a"), testbed::sim_record("b", "k")},
                                  codec::Compression::None, 5);
  auto bad_crc = testbed::sim_batch({testbed::sim_record("c")}, codec::Compression::Lz4, 6);
  auto schema = testbed::sim_batch({testbed::sim_record("d")}, codec::Compression::Gzip, 7);
  ASSERT_TRUE(plain && bad_crc && schema);
  bad_crc->header.crc ^= 1;
  schema->header.attributes |= codec::kSchemaIdFlag;
  schema->schema_id.value = 7;
  schema->header.crc = testbed::sim_batch_crc(*schema);

  struct Case {
    std::int16_t version;
    std::int32_t max_bytes;  // 1: a batch a response
  };
  for (const auto c : {Case{10, 1}, Case{11, 1 << 20}, Case{18, 1}, Case{23, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << ", max_bytes " << c.max_bytes);
    testbed::SimCluster cluster({.topics = {{"t", 1}}});
    for (const auto* b : {&*plain, &*bad_crc, &*schema}) cluster.append_batch("t", 0, *b);
    const auto stored = cluster.batches("t", 0);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].crc_ok);
    EXPECT_FALSE(stored[1].crc_ok);
    EXPECT_TRUE(stored[2].crc_ok);
    EXPECT_EQ(testbed::sim_batch_records(stored[2].batch)->at(0).value.as_text(), "d");

    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), cluster.spu().port()});
    const timeval hang_guard{20, 0};
    ASSERT_EQ(
        setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard),
        0);
    auto send = [&](std::uint16_t key, std::int16_t ver, std::int32_t id, const auto& req) {
      std::vector<std::uint8_t> body;
      ASSERT_TRUE(codec::encode(req, body, ver));
      asio::write(sock, asio::buffer(testbed::request_frame(key, ver, id, "raw", body)));
    };
    // The next frame of the stream (correlation id 7), skipping the
    // answers to the position reports.
    auto next_fetch = [&] {
      for (;;) {
        std::uint8_t count[4];
        asio::read(sock, asio::buffer(count));
        std::vector<std::uint8_t> frame(count, count + 4);
        frame.resize(
            4 + ((std::size_t(count[0]) << 24) | (count[1] << 16) | (count[2] << 8) | count[3]));
        asio::read(sock, asio::buffer(frame.data() + 4, frame.size() - 4));
        if (frame.size() >= 8 && frame[7] == 7) return frame;
      }
    };
    auto expected = [&](std::size_t first, std::size_t end) {
      codec::StreamFetchResponse resp;
      resp.topic = "t";
      resp.stream_id = 1;
      resp.partition.high_watermark = 4;
      for (std::size_t i = first; i < end; ++i)
        resp.partition.records.batches.push_back(stored[i].batch);
      std::vector<std::uint8_t> body;
      EXPECT_TRUE(codec::encode(resp, body, c.version));
      return testbed::response_frame(7, body);
    };

    codec::StreamFetchRequest f;
    f.topic = "t";
    f.max_bytes = c.max_bytes;
    send(codec::api_key::kStreamFetch, c.version, 7, f);
    if (c.max_bytes > 1) {
      EXPECT_EQ(next_fetch(), expected(0, 3));
      continue;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(next_fetch(), expected(i, i + 1)) << "batch " << i;
      const codec::UpdateOffsetsRequest report{{{stored[i].base_offset + stored[i].records, 1}}};
      send(codec::api_key::kUpdateOffsets, 0, 8, report);
    }
  }
}

// The leader's strict rules: a session is known on its own connection only,
// a stream gets its next response with records once it has reported the
// last one's position (from the reported offset on, so a lower report
// sends records again), and a consumer id's commit moves the start of its
// offset queries. Unpaced, the same stream gets every record at once.
TEST(SimCluster, AStrictLeaderKnowsSessionsPerConnectionPacesStreamsAndResumesCommits) {
  for (const auto mode : {testbed::LeaderMode::Strict, testbed::LeaderMode::Unpaced}) {
    SCOPED_TRACE(mode == testbed::LeaderMode::Strict ? "strict" : "unpaced");
    testbed::SimCluster cluster({.topics = {{"t", 1}}, .mode = mode});
    for (const char* v : {"r0", "r1", "r2"}) cluster.append("t", 0, v);
    Client client;
    auto a = client.run(connect_to(cluster.spu().address(), "fluvio"));
    auto b = client.run(connect_to(cluster.spu().address(), "fluvio"));
    ASSERT_TRUE(a && b);
    codec::StreamFetchRequest f;
    f.topic = "t";
    f.max_bytes = 1;  // one batch a response
    f.consumer_id = "c1";
    auto sa = client.run(stream(&*a, f, 23));
    ASSERT_TRUE(sa);
    // The base offset of the next response on the stream.
    auto next_base = [&]() -> std::int64_t {
      auto r = client.run(next(&*sa));
      EXPECT_TRUE(r && *r);
      if (!r || !*r || (*r)->partition.records.batches.size() != 1u) return -1;
      return (*r)->partition.records.batches[0].base_offset;
    };
    auto report = [&](const tr::RequestSocket& on, std::int64_t offset) {
      auto u = client.run(exchange(&on, codec::UpdateOffsetsRequest{{{offset, 1}}}));
      EXPECT_TRUE(u && u->status.size() == 1u);
      return u && u->status.size() == 1u ? u->status[0].error.kind() : codec::ErrorKind::Other;
    };
    if (mode == testbed::LeaderMode::Unpaced) {
      EXPECT_EQ(next_base(), 0);
      EXPECT_EQ(next_base(), 1);
      EXPECT_EQ(next_base(), 2);
      continue;
    }
    EXPECT_EQ(next_base(), 0);
    // Session 1 is a's: b has none, and its report moves nothing.
    EXPECT_EQ(report(*b, 1), codec::ErrorKind::FetchSessionNotFoud);
    auto refused = client.run(exchange(&*b, codec::UpdateConsumerOffsetRequest{0, 1}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code.kind(), codec::ErrorKind::FetchSessionNotFoud);
    EXPECT_EQ(report(*a, 1), codec::ErrorKind::None);
    EXPECT_EQ(next_base(), 1);
    EXPECT_EQ(report(*a, 1), codec::ErrorKind::None);  // below what was sent: again
    EXPECT_EQ(next_base(), 1);
    EXPECT_EQ(report(*a, 2), codec::ErrorKind::None);
    EXPECT_EQ(next_base(), 2);
    // b's own first stream is session 1 of b.
    auto sb = client.run(stream(&*b, f, 23));
    ASSERT_TRUE(sb);
    ASSERT_TRUE(cluster.spu().wait_for_fetch_streams(2, 10s));
    auto streams = cluster.spu().fetch_streams();
    EXPECT_EQ(streams[0].stream_id, 1u);
    EXPECT_EQ(streams[1].stream_id, 1u);
    EXPECT_NE(streams[0].connection, streams[1].connection);

    // A commit on a's session is stored for c1, whose offset queries start
    // after it; other consumers, and none, start at the log's start.
    auto commit = client.run(exchange(&*a, codec::UpdateConsumerOffsetRequest{1, 1}));
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->error_code.kind(), codec::ErrorKind::None);
    auto commits = cluster.spu().offset_commits();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_FALSE(commits[0].stored);
    EXPECT_TRUE(commits[1].stored);
    EXPECT_EQ(commits[1].connection, streams[0].connection);
    for (const auto& [consumer, start] :
         std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
             {"c1", 2}, {"c2", 0}, {std::nullopt, 0}}) {
      codec::FetchOffsetsRequest q;
      q.topics.push_back({"t", {{0}}});
      q.consumer_id = consumer;
      auto offsets = client.run(exchange(&*b, q));
      ASSERT_TRUE(offsets);
      const auto& entry = offsets->topics.at(0).partitions.at(0);
      EXPECT_EQ(entry.start_offset, start) << consumer.value_or("none");
      EXPECT_EQ(entry.last_stable_offset, 3);
    }
  }
}

// Frames written at once from the calling thread and frames queued for the
// peer's thread share one socket: from three threads at a time, past the
// point where the client's socket is full, every frame arrives whole (also
// one written in pieces) and each thread's frames in the order it wrote
// them; the drained callback comes once the client has read them all.
TEST(SimPeer, FramesFromSeveralThreadsArriveWholeAndInOrderPastAFullSocket) {
  testbed::SimPeer peer;
  asio::io_context ioc;
  asio::ip::tcp::socket client(ioc);
  client.connect({asio::ip::make_address("127.0.0.1"), peer.port()});
  auto conn = peer.connection(0, 5s);
  ASSERT_TRUE(conn);

  constexpr int kWriters = 3, kFrames = 100;
  constexpr std::size_t kBody =
      std::size_t{64} * 1024;  // 19 MB in all: far more than the socket holds
  auto frame = [](int writer, int seq) {
    std::vector<std::uint8_t> f(kBody, std::uint8_t(writer));
    f[1] = std::uint8_t(seq);
    return f;
  };
  // One writer's frames go in pieces (an empty one among them), which the
  // socket takes in part, a piece cut anywhere.
  using Piece = std::shared_ptr<const std::vector<std::uint8_t>>;
  auto pieces = [&](int seq) {
    const auto f = frame(1, seq);
    auto piece = [&](std::size_t from, std::size_t to) {
      return std::make_shared<const std::vector<std::uint8_t>>(f.begin() + std::ptrdiff_t(from),
                                                               f.begin() + std::ptrdiff_t(to));
    };
    const std::uint8_t count[] = {0, std::uint8_t(kBody >> 16), std::uint8_t(kBody >> 8),
                                  std::uint8_t(kBody)};
    return std::vector<Piece>{std::make_shared<const std::vector<std::uint8_t>>(count, count + 4),
                              piece(0, 1000), piece(1000, 1000), piece(1000, 40000),
                              piece(40000, kBody)};
  };
  std::thread other([&] {
    for (int i = 0; i < kFrames; ++i) conn->write_pieces(pieces(i));
  });
  std::promise<void> posted;
  for (int i = 0; i < kFrames; ++i) {
    peer.post([&, i] { conn->send_frame(frame(2, i)); });
    conn->send_frame(frame(0, i));
  }
  peer.post([&] { posted.set_value(); });
  other.join();
  posted.get_future().wait();
  EXPECT_GT(conn->queued_bytes(), 0u);  // the kernel did not take it all
  std::promise<void> drained;
  conn->when_drained([&] { drained.set_value(); });

  int next[kWriters] = {};
  for (int n = 0; n < kWriters * kFrames; ++n) {
    std::uint8_t count[4];
    asio::read(client, asio::buffer(count));
    ASSERT_EQ((count[0] << 24) | (count[1] << 16) | (count[2] << 8) | count[3], int(kBody));
    std::vector<std::uint8_t> body(kBody);
    asio::read(client, asio::buffer(body));
    const int writer = body[0];
    ASSERT_LT(writer, kWriters);
    ASSERT_EQ(body[1], std::uint8_t(next[writer]++)) << "writer " << writer;
    body[1] = body[0];
    ASSERT_EQ(std::count(body.begin(), body.end(), body[0]), std::ptrdiff_t(kBody))
        << "frame " << n << " mixed with another";
  }
  EXPECT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(conn->queued_bytes(), 0u);
}

// A wait for records with an answer to run: the answer runs once, as the
// partition reaches the count and not before, at once when the records are
// there already, and never for a wait that timed out, though records come
// afterwards (its waiter is gone by then).
TEST(SimCluster, RecordWaitsRunTheirAnswerOnceWhenReachedAndNeverAfterTimingOut) {
  testbed::SimCluster cluster({.topics = {{"t", 2}}});
  std::atomic<int> timed_out{0}, third{0}, other{0};
  EXPECT_FALSE(cluster.wait_for_records("t", 0, 1, 10ms, [&] { ++timed_out; }));
  std::thread for_third(
      [&] { EXPECT_TRUE(cluster.wait_for_records("t", 0, 3, 20s, [&] { ++third; })); });
  std::thread for_other(
      [&] { EXPECT_FALSE(cluster.wait_for_records("t", 1, 1, 200ms, [&] { ++other; })); });
  cluster.append("t", 0, "a");
  cluster.append("t", 0, "b");
  EXPECT_EQ(third, 0);
  for_other.join();
  cluster.append("t", 0, "c");
  for_third.join();
  EXPECT_EQ(third, 1);
  int now = 0;
  EXPECT_TRUE(cluster.wait_for_records("t", 0, 2, 0ms, [&] { ++now; }));
  EXPECT_EQ(now, 1);
  cluster.append("t", 0, "d");
  cluster.append("t", 1, "e");
  EXPECT_EQ(timed_out, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(third, 1);
  EXPECT_EQ(now, 1);
}

std::vector<std::uint8_t> run_tool(const std::string& cmd, const std::vector<std::uint8_t>& in) {
  const std::string path = ::testing::TempDir() + "/sim_tool_in";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  std::vector<std::uint8_t> out;
  FILE* p = popen((cmd + " < " + path + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

TEST(SimCluster, OwnCompressionRoundTripsAndMatchesTheTools) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(200'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 3 ? std::uint8_t(rng()) : 0;
  for (auto kind : {codec::Compression::Gzip, codec::Compression::Snappy, codec::Compression::Lz4,
                    codec::Compression::Zstd}) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(65'537), data.size()}) {
      std::span<const std::uint8_t> in(data.data(), n);
      auto packed = testbed::sim_compress(kind, in);
      ASSERT_TRUE(packed);
      auto back = testbed::sim_decompress(kind, *packed);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, std::vector<std::uint8_t>(in.begin(), in.end()));
    }
  }
  const std::vector<std::uint8_t> all(data.begin(), data.end());
  EXPECT_EQ(run_tool("gzip -dc", *testbed::sim_compress(codec::Compression::Gzip, all)), all);
  EXPECT_EQ(run_tool("lz4 -dc", *testbed::sim_compress(codec::Compression::Lz4, all)), all);
  EXPECT_EQ(run_tool("zstd -dc", *testbed::sim_compress(codec::Compression::Zstd, all)), all);
  auto cut = *testbed::sim_compress(codec::Compression::Zstd, all);
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(testbed::sim_decompress(codec::Compression::Zstd, cut));
}

// The program with its standard input and output on pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(CLUSTER_SIM_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Program() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);  // the end of stdin does not stop it: quit did
  }
  std::string line() {
    char buf[4096];
    if (!fgets(buf, sizeof buf, from_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // A command's lines up to and including its "ok" or "error: ..." line.
  std::vector<std::string> command(const std::string& cmd) {
    fputs((cmd + "\n").c_str(), to_);
    fflush(to_);
    std::vector<std::string> out;
    for (;;) {
      out.push_back(line());
      const auto& l = out.back();
      if (l == "ok" || l == "<eof>" || l.rfind("error:", 0) == 0) return out;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(ClusterSimProgram, PrintsItsPortsAndTakesCommands) {
  Program p({"--topic", "cmd:2:snappy", "--spus", "2", "--quiet"});
  const std::string ready = p.line();
  ASSERT_EQ(ready.rfind("listening on 127.0.0.1:", 0), 0u) << ready;
  const std::string controller = ready.substr(13, ready.find(' ', 13) - 13);
  EXPECT_NE(ready.find(" spu 5002 127.0.0.1:"), std::string::npos) << ready;

  EXPECT_EQ(p.command("append cmd 1 {\"id\": 1}"), (std::vector<std::string>{"0", "ok"}));
  EXPECT_EQ(p.command("records cmd"),
            (std::vector<std::string>{"1 0 null \"{\\\"id\\\": 1}\"", "ok"}));
  EXPECT_EQ(p.command("frobnicate").back(), "error: unknown command frobnicate");
  // One answer each way of a record wait: a line "ok" or the time-out's.
  EXPECT_EQ(p.command("wait-records cmd 1 1 0"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(p.command("wait-records cmd 1 2 10"), (std::vector<std::string>{"error: timed out"}));
  EXPECT_EQ(p.command("append cmd 1 two"), (std::vector<std::string>{"1", "ok"}));

  Client client;
  auto ctl = client.run(connect_to(controller, "dummy"));
  ASSERT_TRUE(ctl);
  auto topics = client.run(stream(&*ctl, watch_request("Topic"), 15));
  ASSERT_TRUE(topics);
  auto sync = update_of<codec::TopicKind>(**client.run(next(&*topics)));
  ASSERT_EQ(sync.all_objects.size(), 1u);
  EXPECT_EQ(sync.all_objects[0].spec.compression, codec::CompressionAlgorithm::Snappy);
  EXPECT_EQ(p.command("watches"), (std::vector<std::string>{"0 Topic 15 dummy", "ok"}));
  EXPECT_EQ(p.command("drop controller"), (std::vector<std::string>{"ok"}));
  auto end = client.run(next(&*topics));
  EXPECT_TRUE(!end || !*end);  // the stream ends with the connection
  EXPECT_EQ(p.command("quit"), (std::vector<std::string>{"ok"}));
}

}  // namespace
