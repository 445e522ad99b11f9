/*
 * Runs version negotiation, versioned requests, retries and fetch streams against a simulated
 * peer, and checks both what the peer receives and what the client logs. The fixture installs
 * default answers that a test may replace before it connects; a request socket is then built from
 * the negotiated versions and a new multiplexer. The retry tests rest on one rule: a time-out or a
 * lost connection leaves the socket stale, so a further attempt needs a renewed one. Version
 * choice and error classification are also checked from tables without a connection.
 */
#include "fluvio/transport/versioned_socket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "fluvio/codec/offsets.hpp"
#include "mux_fixture.hpp"
#include "platform/log_capture.hpp"
#include "platform/select.hpp"

namespace transport_test {
namespace {

namespace codec = fluvio::codec;
using platform::IoKind;
using platform::log::CaptureSink;
using platform::log::Level;

using codec::FetchOffsetsRequest;
using codec::FetchOffsetsResponse;
using codec::ProduceRequest;
using codec::ProduceResponse;
using codec::StreamFetchRequest;
using codec::StreamFetchResponse;
using codec::UpdateOffsetsRequest;
using codec::UpdateOffsetsResponse;

// The timeout is 1.5 seconds, well within what the encoder accepts; DoesNotRetryOtherFailures
// replaces it with one that is refused.
ProduceRequest produce_request() {
  ProduceRequest r;
  r.timeout = platform::Duration{1, 500'000'000};
  return r;
}

// The wait bounds the version query and, through the multiplexer options made from this config,
// later requests too. Each call makes a new connector, which the config owns.
ConnectorConfig config_for(const testbed::SimPeer& sim, std::chrono::milliseconds wait) {
  ConnectorConfig c;
  c.address = sim.address();
  c.client_id = "fluvio";
  c.connector = std::make_unique<TcpConnector>();
  c.socket_wait = wait;
  return c;
}

// The peer is read only when the coroutine starts to run, not when it is created, so the pointer
// must still be valid then.
asio::awaitable<TResult<NegotiatedSocket>> connect_to(const testbed::SimPeer* sim,
                                                      std::chrono::milliseconds wait) {
  auto op = connect(config_for(*sim, wait));
  co_return co_await std::move(op);
}

// Registering a handler for a key again replaces the one from SetUp, which is how tests make the
// peer silent or faulty. The runtime is declared after the peer and so is destroyed before it.
class VersionedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    sim.on(0, [](const auto& c, const testbed::SimRequest& r) {
      ProduceResponse resp;
      // A marker value that RequestsGoOutAtTheChosenVersionWithTheClientId looks for in the
      // decoded answer.
      resp.throttle_time_ms = 7;
      c->reply_message(r, resp);
    });
    sim.on(1002, [](const auto& c, const testbed::SimRequest& r) {
      c->reply_message(r, FetchOffsetsResponse{});
    });
    sim.on(1005, [](const auto& c, const testbed::SimRequest& r) {
      c->reply_message(r, UpdateOffsetsResponse{});
    });
  }
  RequestSocket request_socket(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto n = rt.run(connect_to(&sim, wait));
    EXPECT_TRUE(n);
    auto versions = n->versions;
    auto config = n->config;
    // The options are taken from the config before it is moved into the request socket below.
    auto mux = new_multiplexer(std::move(n->socket), config->multiplexer_options());
    // Without taking this request off the peer's queue, the first next_request of a test would
    // return it in place of the test's own request.
    EXPECT_TRUE(sim.next_request(5s));  // the version query
    return RequestSocket(std::move(versions), std::move(mux), std::move(config));
  }
  // Counts exact matches at warning level in a snapshot of the log, so a message with anything
  // added to it does not count.
  std::size_t warnings(std::string_view text) const {
    auto recs = log->records();
    return std::size_t(std::count_if(recs.begin(), recs.end(), [&](const auto& r) {
      return r.level == Level::Warn && r.message == text;
    }));
  }

  testbed::SimPeer sim;
  ClientRuntime rt{2};
  std::shared_ptr<CaptureSink> log;
};

TEST_F(VersionedSocket, VersionQueryFrameAndAnswer) {
  // The table must be set before connecting, since the query is answered during the connect. An
  // entry is the key, the lowest version and the highest version.
  sim.set_api_versions({{0, 0, 8}, {1004, 10, 18}}, "0.15.2-alpha.1");
  auto n = rt.run(connect_to(&sim, 20s));
  ASSERT_TRUE(n);
  auto req = sim.next_request(5s);
  ASSERT_TRUE(req);
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x00, 0x27, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 'f',
      'l',  'u',  'v',  'i',  'o',  0x00, 0x06, '0',  '.',  '1',  '5',  '.',  '1',  0x00, 0x05,
      'l',  'i',  'n',  'u',  'x',  0x00, 0x06, 'x',  '8',  '6',  '_',  '6',  '4'};
  // The frame is compared whole, so any change to the bytes the client sends in its query fails
  // here.
  EXPECT_EQ(req->frame, expected);
  ASSERT_EQ(n->versions.api_versions.size(), 2u);
  EXPECT_EQ(n->versions.api_versions[1], (codec::ApiVersionKey{1004, 10, 18}));
  EXPECT_EQ(n->versions.platform_version.to_string(), "0.15.2-alpha.1");
}

TEST_F(VersionedSocket, AnswerWithAnErrorCodeStillGivesVersions) {
  // The error code does not make the connect fail: the one entry that comes with it must still
  // reach the caller.
  sim.set_api_versions({{0, 0, 8}}, "0.11.0", codec::ErrorCode::other("busy"));
  auto n = rt.run(connect_to(&sim, 20s));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->versions.api_versions.size(), 1u);
}

TEST_F(VersionedSocket, PeerThatClosesOrNeverAnswers) {
  sim.answer_versions(false);
  {
    auto pending = rt.start(connect_to(&sim, 20s));
    auto conn = sim.connection(0, 10s);
    // Closing only after the query has arrived makes the client fail while it waits for the
    // answer, not while it connects or writes. The 20 s wait is long enough to keep the time-out
    // from being the cause.
    ASSERT_TRUE(sim.next_request(5s));
    conn->close();
    auto r = *pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Socket io server has terminated connection");
    EXPECT_EQ(r.error().source()->kind, IoKind::UnexpectedEof);
  }
  // Accepts and stays silent: bounded by the socket wait, a time-out that
  // the connect loops retry.
  auto r = rt.run(connect_to(&sim, 1000ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Socket io Timed out: 1 secs waiting for response. API_KEY=18, CorrelationId=1");
  EXPECT_TRUE(is_retryable_error(r.error()));
}

// The lookup goes through the table in order and takes the first entry of the key whose range
// overlaps the client's; the result is the smaller of the two upper ends. Peer 0-25 against client
// 0-23 gives 23, and peer 0-8 gives 8. For client 22-23, an entry 0-21 is passed over and a later
// 0-23 gives 23.
TEST(LookupVersion, PerApiKey) {
  struct Case {
    const char* name;
    std::vector<codec::ApiVersionKey> table;
    std::int16_t key, min, max;
    std::optional<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"produce 0-8", {{0, 0, 8}}, 0, 0, 23, 8},
      {"produce 0-25", {{0, 0, 25}}, 0, 0, 23, 23},
      {"produce not listed", {{18, 0, 2}}, 0, 0, 23, std::nullopt},
      {"produce 24-30 only", {{0, 24, 30}}, 0, 0, 23, std::nullopt},
      {"first usable entry wins", {{1006, 0, 21}, {1006, 0, 23}}, 1006, 22, 23, 23},
      {"only 0-21 for 22-23", {{1006, 0, 21}}, 1006, 22, 23, std::nullopt},
      {"update offsets", {{1005, 0, 5}}, 1005, 0, 0, 0},
      {"watch", {{1004, 10, 18}}, 1004, 15, 18, 18},
      {"negative versions compare signed", {{0, -5, -1}}, 0, 0, 23, std::nullopt},
      // The edges: a peer range that touches the client's range at one end.
      {"peer max equals client min", {{1006, 0, 22}}, 1006, 22, 23, 22},
      {"peer max one below client min", {{1006, 0, 21}}, 1006, 22, 23, std::nullopt},
      {"peer min equals client max", {{0, 23, 30}}, 0, 0, 23, 23},
      {"peer min one above client max", {{0, 24, 30}}, 0, 0, 23, std::nullopt},
      {"peer max equals client max", {{0, 0, 23}}, 0, 0, 23, 23},
      {"an entry of another key is never used", {{1, 0, 23}, {0, 0, 5}}, 0, 0, 23, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Versions v{c.table, {}};
    EXPECT_EQ(lookup_version(v, c.key, c.min, c.max), c.expected);
  }
}

// Exactly the kinds that say the connection failed are retried; every other
// kind, and the two errors without an I/O source, are not.
TEST(IsRetryableError, ExactlyTheConnectionFailureKinds) {
  const std::set<IoKind> retried = {
      IoKind::ConnectionRefused, IoKind::ConnectionReset,  IoKind::ConnectionAborted,
      IoKind::NotConnected,      IoKind::AddrNotAvailable, IoKind::TimedOut,
      IoKind::Interrupted,       IoKind::UnexpectedEof,    IoKind::Other};
  // The walk relies on the kinds being numbered without gaps and on Uncategorized being the last.
  // A kind added before it is covered at once and is expected not to be retried unless it is put
  // in the set.
  for (int k = 0; k <= int(IoKind::Uncategorized); ++k) {
    const auto kind = IoKind(k);
    SCOPED_TRACE(platform::kind_name(kind));
    auto e = TransportError::io(platform::IoError::custom(kind, "x"));
    EXPECT_EQ(is_retryable_error(e), retried.count(kind) == 1);
  }
  EXPECT_FALSE(is_retryable_error(TransportError::socket_closed()));
  EXPECT_FALSE(is_retryable_error(TransportError::socket_stale()));
}

TEST_F(VersionedSocket, RequestsGoOutAtTheChosenVersionWithTheClientId) {
  auto s = request_socket();
  ASSERT_TRUE(rt.run(s.send_receive(FetchOffsetsRequest{})));
  ASSERT_TRUE(rt.run(s.send_receive(UpdateOffsetsRequest{})));
  // Zero retries still means one attempt, so this request reaches the peer.
  auto produced = rt.run(s.send_receive_with_retry(produce_request(), RetryDelays::fixed(1ms, 0)));
  ASSERT_TRUE(produced);
  EXPECT_EQ(produced->throttle_time_ms, 7);
  struct Seen {
    std::uint16_t key;
    std::int16_t version;
  };
  const Seen expected[] = {{1002, 23}, {1005, 0}, {0, 23}};  // the peer lists 0-23 / 0-25
  // The multiplexer numbers its requests from 1 on its own account; the version query, which also
  // had id 1, went out before the multiplexer existed.
  std::int32_t id = 1;
  for (const auto& e : expected) {
    auto req = sim.next_request(5s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->api_key, e.key);
    EXPECT_EQ(req->api_version, e.version);
    EXPECT_EQ(req->client_id, "fluvio");
    EXPECT_EQ(req->correlation_id, id++);
  }
}

TEST_F(VersionedSocket, StaleSocketRefusesEveryRequestWithoutWriting) {
  auto s = request_socket();
  // The connection itself is still healthy, so the refusals can only come from the flag, not from
  // a failed write.
  s.socket()->set_stale();
  auto a = rt.run(s.send_receive(UpdateOffsetsRequest{}));
  auto b = rt.run(s.send_async(produce_request()));
  // Three retries are allowed, yet the stale error comes straight back: it is not a retryable
  // kind, and no renewal is given.
  auto c = rt.run(s.send_receive_with_retry(produce_request(), RetryDelays::fixed(1ms, 3)));
  for (const TransportError* e : {&a.error(), &b.error(), &c.error()}) {
    EXPECT_EQ(e->kind(), TransportError::Kind::SocketStale);
    EXPECT_EQ(e->display(), "Socket is stale");
  }
  // An empty queue after 200 ms shows that none of the three calls wrote a frame.
  EXPECT_FALSE(sim.next_request(200ms));
}

// A handle on a new connection to the peer, as a pool would give one.
// Each connection made is kept in `made`.
asio::awaitable<std::optional<RequestSocket>> fresh_socket(
    const testbed::SimPeer* sim, std::chrono::milliseconds wait,
    std::vector<std::shared_ptr<MultiplexerSocket>>* made, std::mutex* made_m) {
  auto connecting = connect_to(sim, wait);
  auto n = co_await std::move(connecting);
  // An empty result tells the retry code that no new connection could be had.
  if (!n) co_return std::nullopt;
  auto config = n->config;
  auto mux = new_multiplexer(std::move(n->socket), config->multiplexer_options());
  {
    // The runtime has two threads, so the list is guarded. The lock's scope contains no co_await,
    // so the lock is not held across a suspension. The list's own reference lets the test examine
    // a socket after its handle is gone.
    std::lock_guard l(*made_m);
    made->push_back(mux);
  }
  co_return RequestSocket(std::move(n->versions), std::move(mux), std::move(config));
}

TEST_F(VersionedSocket, RetriesConnectionFailuresWithTheDelaysAndWarns) {
  sim.on(0, [](const auto&, const testbed::SimRequest&) {});  // never answers
  auto s = request_socket(300ms);
  RetryPolicy policy;
  policy.strategy = BackoffKind::FibonacciBackoff;
  // The policy keeps its default of four retries, so these four delays go between five attempts.
  policy.initial_delay = 5ms;  // 5, 5, 10, 15 ms
  // Each time-out leaves its connection stale: every retry goes over a new one.
  std::vector<std::shared_ptr<MultiplexerSocket>> used{s.socket()};
  std::mutex used_m;
  // The callback refers to locals of the test, which is sound because `run` blocks until the whole
  // retry sequence has ended.
  RequestSocket::Renew renew = [&] { return fresh_socket(&sim, 300ms, &used, &used_m); };
  auto r = rt.run(
      s.send_receive_with_retry(produce_request(), RetryDelays::from_policy(policy), {}, renew));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::TimedOut);
  // The wait is shown in whole seconds, so 300 ms appears as 0. The id is 1 even after four
  // retries, because the last attempt is the first request on its own connection.
  EXPECT_EQ(r.error().display(),
            "Socket io Timed out: 0 secs waiting for response. API_KEY=0, CorrelationId=1");
  const auto produced = sim.requests(0);
  ASSERT_EQ(produced.size(), 5u);
  std::set<std::size_t> connections;
  // Five distinct connection numbers for five requests show that no connection carried two
  // attempts.
  for (const auto& p : produced) connections.insert(p.connection);
  EXPECT_EQ(connections.size(), 5u);
  EXPECT_EQ(warnings("retrying"), 4u);
  // The list starts with the original socket, so five entries mean exactly four renewals.
  ASSERT_EQ(used.size(), 5u);
  for (const auto& m : used) EXPECT_TRUE(m->is_stale());
}

TEST_F(VersionedSocket, NoAttemptGoesToAConnectionThatWentStale) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<testbed::SimConnection>&)> fault;
  } cases[] = {
      {"no answer", [](const auto&) {}},
      // The peer stops sending but keeps reading: a request written to the
      // dead connection would still arrive here.
      {"peer ends the connection", [](const auto& c) { c->shutdown_send(); }},
  };
  for (const auto& c : cases) {
    // The handler keeps a reference to the array element, not to a copy. The array outlives the
    // loop, and the handler is replaced after it.
    sim.on(0, [&c](const auto& conn, const testbed::SimRequest&) { c.fault(conn); });
    // The peer's record for a key grows over the whole test, so each case compares against the
    // count from before it.
    const std::size_t before = sim.requests(0).size();
    auto s = request_socket(300ms);
    // No renewal is passed, so after the first failure the only socket at hand is stale and the
    // four allowed retries cannot be used.
    auto r = rt.run(s.send_receive_with_retry(produce_request(), RetryDelays::fixed(1ms, 4)));
    ASSERT_FALSE(r) << c.name;
    // The caller gets the stale error, not the time-out or the end of the connection that made the
    // socket stale.
    EXPECT_EQ(r.error().kind(), TransportError::Kind::SocketStale) << c.name;
    EXPECT_EQ(r.error().display(), "Socket is stale") << c.name;
    EXPECT_EQ(sim.requests(0).size() - before, 1u) << c.name;
    // No retry was made, so none is announced.
    EXPECT_EQ(warnings("retrying"), 0u) << c.name;
    // The warning count covers the whole log, so it is cleared to keep one case from affecting the
    // next.
    log->clear();
  }
  // The same with a renewal that finds no new connection.
  sim.on(0, [](const auto&, const testbed::SimRequest&) {});
  const std::size_t before = sim.requests(0).size();
  auto s = request_socket(300ms);
  RequestSocket::Renew renew = []() -> asio::awaitable<std::optional<RequestSocket>> {
    co_return std::nullopt;
  };
  // A renewal that yields nothing must end like having none: one request at the peer, the stale
  // error and no warning.
  auto r =
      rt.run(s.send_receive_with_retry(produce_request(), RetryDelays::fixed(1ms, 4), {}, renew));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::SocketStale);
  EXPECT_EQ(sim.requests(0).size() - before, 1u);
  EXPECT_EQ(warnings("retrying"), 0u);
}

TEST_F(VersionedSocket, DoesNotRetryOtherFailures) {
  auto s = request_socket();
  // Refused by the encoder (InvalidInput): one attempt, nothing written.
  auto req = produce_request();
  // 3,000,000 seconds are 3,000,000,000 ms, above the 2,147,483,647 that a signed 4-byte integer
  // holds, so encoding fails before anything can be written.
  req.timeout = platform::Duration{3'000'000, 0};
  auto r = rt.run(s.send_receive_with_retry(std::move(req), RetryDelays::fixed(1ms, 4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::InvalidInput);
  EXPECT_EQ(r.error().display(), "Socket io Timeout must fit into 4 bytes integer value");
  EXPECT_EQ(warnings("retrying"), 0u);
  EXPECT_FALSE(sim.next_request(200ms));
  EXPECT_FALSE(is_retryable_error(TransportError::socket_closed()));
  EXPECT_FALSE(is_retryable_error(TransportError::socket_stale()));
  EXPECT_FALSE(is_retryable_error(
      TransportError::io(platform::IoError::custom(IoKind::BrokenPipe, "pipe"))));
  EXPECT_TRUE(is_retryable_error(TransportError::io(
      platform::IoError::custom(IoKind::UnexpectedEof, "connection is closed"))));
}

StreamFetchResponse fetch_response(std::string topic) {
  StreamFetchResponse r;
  r.topic = std::move(topic);
  return r;
}

TEST_F(VersionedSocket, FetchStreamAtTheGivenVersion) {
  sim.on(1003, [](const auto& c, const testbed::SimRequest& r) {
    // The topic is echoed from the decoded request, so the final check covers the encoding of the
    // request as well as the decoding of the response.
    auto req = testbed::decode_request<StreamFetchRequest>(r);
    if (req) c->reply_message(r, fetch_response(req->topic));
  });
  auto s = request_socket();
  StreamFetchRequest fetch;
  fetch.topic = "commands";
  // The version is passed in directly and not looked up in the peer's table; both the stream's
  // header and the frame must carry 17.
  auto stream = rt.run(open_fetch_stream(s.socket(), *s.config(), fetch, 17));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header().api_version, 17);
  auto req = sim.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->api_key, 1003);
  EXPECT_EQ(req->api_version, 17);
  EXPECT_EQ(req->client_id, "fluvio");
  auto item = rt.run(stream->next());
  // There are two layers: the outer one is empty on an error, the inner one at the end of the
  // stream. Both must hold before the topic is read.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->topic, "commands");
}

// The fetch stream's consumer does not read: its ten slots fill, the
// eleventh response holds the dispatcher, and an offset update's reply
// behind it waits until the stream is read.
TEST_F(VersionedSocket, UnreadFetchStreamHoldsUpItsConnection) {
  std::shared_ptr<testbed::SimConnection> fetch_conn;
  std::int32_t fetch_id = 0;
  std::mutex mu;
  // Only the connection and the id are recorded. Opening the stream succeeds without a response,
  // so the peer can hold its responses back until the update arrives.
  sim.on(1003, [&](const auto& c, const testbed::SimRequest& r) {
    std::lock_guard l(mu);
    fetch_conn = c;
    fetch_id = r.correlation_id;
  });
  // Everything is sent from this one handler so that the order on the connection is fixed: the
  // fetch responses first, the update's reply last.
  sim.on(1005, [&](const auto& c, const testbed::SimRequest& r) {
    std::lock_guard l(mu);
    // One more than the stream's queue holds: the dispatcher waits with it.
    for (std::size_t i = 0; i <= fluvio::transport::kFetchStreamQueueLen; ++i)
      c->reply(fetch_id, [&] {
        // The body is encoded by hand because it answers the earlier fetch id, not the request
        // this handler was called for.
        std::vector<std::uint8_t> body;
        (void)codec::encode(fetch_response("f" + std::to_string(i)), body, 17);
        return body;
      }());
    c->reply_message(r, UpdateOffsetsResponse{});
  });
  auto s = request_socket();
  auto stream = rt.run(open_fetch_stream(s.socket(), *s.config(), StreamFetchRequest{}, 17));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(sim.next_request(5s));
  auto update = rt.start(s.send_receive(UpdateOffsetsRequest{}));
  // Not being ready after 300 ms shows that the reply is stuck behind the eleventh response.
  EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout);
  // One read frees one slot: the eleventh response moves into the queue and the dispatcher goes on
  // to the update's reply.
  auto first = rt.run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->topic, "f0");
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*update.get());
}

using FetchStream = ResponseStream<StreamFetchRequest>;

// Races the stream against a timer that is always due, until three
// responses came through the stream's wins; then against a long timer on an
// empty stream.
asio::awaitable<std::vector<std::string>> race_against_timer(FetchStream* s) {
  std::vector<std::string> topics;
  // The deadline ends the loop if responses stop coming, so a lost item shows up as a wrong list
  // and not as a hang.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (topics.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    // The stream itself is raced, by reference, so it survives a round that the timer wins. A
    // response that arrives around that moment must still be there in the next round.
    auto r = co_await platform::select(*s, platform::after(1ms));
    if (r.index() != 0) continue;
    auto& item = std::get<0>(r);
    if (!item || !*item) co_return topics;  // the end or an error: nothing more comes
    topics.push_back((*item)->topic);
  }
  // The three responses are used up and the stream is still open, so the timer is expected to win;
  // an end or a stray item would give "stream".
  auto idle = co_await platform::select(*s, platform::after(200ms));
  topics.push_back(idle.index() == 1 ? "timer" : "stream");
  co_return topics;
}

TEST_F(VersionedSocket, ResponseStreamAsASelectBranchLosesNothingToTheOtherBranch) {
  sim.on(1003, [](const auto& c, const testbed::SimRequest& r) {
    // All three responses carry the id of the one request, which is what makes them items of the
    // same stream.
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> body;
      (void)codec::encode(fetch_response("f" + std::to_string(i)), body, 17);
      c->reply(r.correlation_id, body);
    }
  });
  auto s = request_socket();
  auto stream = rt.run(open_fetch_stream(s.socket(), *s.config(), StreamFetchRequest{}, 17));
  ASSERT_TRUE(stream);
  auto topics = rt.run(race_against_timer(&*stream));
  EXPECT_EQ(topics, (std::vector<std::string>{"f0", "f1", "f2", "timer"}));

  // Every attempt ran inside poll_next with the stream's key and id.
  const std::string id = std::to_string(stream->correlation_id());
  int decoded = 0, waited = 0;
  for (const auto& r : log->records()) {
    if (r.message != "response len>>>" && r.message != "Waiting for async response") continue;
    (r.message == "response len>>>" ? decoded : waited)++;
    // Polls that the timer cut short are logged too, so the span and its fields are checked for
    // each attempt, not only for those that gave a response.
    EXPECT_EQ(r.span, "poll_next");
    ASSERT_TRUE(r.field("api_key") && r.field("correlation_id"));
    EXPECT_EQ(*r.field("api_key"), "1003");
    EXPECT_EQ(*r.field("correlation_id"), id);
  }
  // One line for each response: a round lost to the timer neither drops a response nor decodes it
  // twice.
  EXPECT_EQ(decoded, 3);
  EXPECT_GE(waited, 1);  // the idle race at least
  // Each decoded response is traced whole, behind its size.
  std::vector<std::uint8_t> first;
  (void)codec::encode(fetch_response("f0"), first, 17);
  const std::string traced = "Received response bytes: " + std::to_string(first.size()) + ",  " +
                             codec::debug_pretty(fetch_response("f0"));
  EXPECT_TRUE(log->contains(Level::Trace, traced)) << traced;
}

// The fields each span of a request carries, as the journal would get them.
TEST_F(VersionedSocket, RequestsLogInsideTheirSpans) {
  using platform::log::Span;
  auto s = request_socket();
  // The request's spans are opened under this one, so their records inherit its "who" field and
  // carry its name at the front of the path.
  auto caller = Span().child("caller", Level::Info, {{"who", "test"}});
  auto op = s.send_receive(UpdateOffsetsRequest{}, caller);
  ASSERT_TRUE(rt.run(std::move(op)));
  const std::string mux = "MultiplexerSocket " + std::to_string(s.socket()->fd());
  // The dispatcher logs its hand-off after the caller has its reply: wait
  // for that line rather than race it.
  auto handed_off = [&] {
    for (const auto& r : log->records())
      if (r.message == "found serial") return true;
    return false;
  };
  // The log is copied only after this wait; a copy taken earlier could lack the dispatcher's line.
  ASSERT_TRUE(eventually(handed_off));
  auto recs = log->records();
  // The prefix keeps out lines with the same text from outside the caller's span. The pointer
  // returned refers into `recs`, which must therefore stay unchanged.
  auto find = [&](std::string_view message) -> const platform::log::CapturedRecord* {
    for (const auto& r : recs)
      if (r.message == message && r.span.rfind("caller", 0) == 0) return &r;
    return nullptr;
  };
  const auto* sending = find("sending request");
  ASSERT_TRUE(sending);
  // The path lists the spans from the outermost to the innermost, joined by colons.
  EXPECT_EQ(sending->span, "caller:send_receive:send_and_receive");
  EXPECT_EQ(*sending->field("self"), mux);
  EXPECT_EQ(*sending->field("who"), "test");
  // The encoder's own trace lines are inside send_request.
  const auto* encoding = find("encoding as bytes");
  ASSERT_TRUE(encoding);
  EXPECT_EQ(encoding->span, "caller:send_receive:send_and_receive:send_request");
  // The inner span's "self" hides the outer one: here it names the descriptor, while in the line
  // above it named the multiplexer.
  EXPECT_EQ(*encoding->field("self"), "fd(" + std::to_string(s.socket()->fd()) + ")");
  ASSERT_TRUE(encoding->field("req"));
  EXPECT_NE(encoding->field("req")->find("UpdateOffsetsRequest"), std::string::npos);
  // The dispatcher's hand-off, in its own operation.
  bool handed = false;
  for (const auto& r : recs) {
    if (r.message != "found serial") continue;
    handed = true;
    // The path has no "caller" in it: the hand-off runs in the dispatcher's own task, not under
    // the request it serves.
    EXPECT_EQ(r.span, "dispatcher_loop:send");
    EXPECT_EQ(*r.field("self"), "MultiplexDisp(" + std::to_string(s.socket()->fd()) + ")");
    EXPECT_TRUE(r.field("correlation_id") && r.field("msg"));
  }
  EXPECT_TRUE(handed);
  // Connecting: connect, its query inside a second connect, the TCP connect inside
  // connect_with_connector.
  bool queried = false, dialled = false;
  for (const auto& r : recs) {
    // The flag is assigned, not accumulated, so if the message occurs more than once the last
    // record decides.
    if (r.message == "querying versions") queried = r.span == "connect:connect";
    if (r.message.rfind("connect to tcp addr: ", 0) == 0)
      dialled = r.span == "connect:connect_with_connector" && *r.field("addr") == sim.address();
  }
  EXPECT_TRUE(queried);
  EXPECT_TRUE(dialled);
}

}  // namespace
}  // namespace transport_test
