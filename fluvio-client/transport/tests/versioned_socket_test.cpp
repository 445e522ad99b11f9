#include "fluvio/transport/versioned_socket.hpp"

#include <gtest/gtest.h>

#include "fluvio/codec/fields.hpp"
#include "mux_fixture.hpp"
#include "platform/log_capture.hpp"

namespace transport_test {
namespace {

namespace codec = fluvio::codec;
using platform::IoKind;
using platform::log::CaptureSink;
using platform::log::Level;

// A request with the produce request's key and version range, whose reply
// carries one text; the peer below echoes the request's text.
struct TextResponse {
  static constexpr std::string_view kName = "TextResponse";
  std::string text;
  static constexpr auto fields() { return std::tuple{codec::Field<&TextResponse::text>{"text"}}; }
  friend bool operator==(const TextResponse&, const TextResponse&) = default;
};
struct TextRequest {
  static constexpr std::string_view kName = "TextRequest";
  static constexpr std::uint16_t kApiKey = 0;
  static constexpr std::int16_t kMinVersion = 0;
  static constexpr std::int16_t kMaxVersion = 23;
  static constexpr std::int16_t kDefaultVersion = 23;
  using Response = TextResponse;
  std::string text;
  static constexpr auto fields() { return std::tuple{codec::Field<&TextRequest::text>{"text"}}; }
  friend bool operator==(const TextRequest&, const TextRequest&) = default;
};

ConnectorConfig config_for(const testing::ClusterSim& sim, std::chrono::milliseconds wait) {
  ConnectorConfig c;
  c.address = sim.address();
  c.client_id = "fluvio";
  c.connector = std::make_unique<TcpConnector>();
  c.socket_wait = wait;
  return c;
}

asio::awaitable<TResult<NegotiatedSocket>> connect_to(const testing::ClusterSim* sim,
                                                      std::chrono::milliseconds wait) {
  auto op = connect(config_for(*sim, wait));
  co_return co_await std::move(op);
}

class VersionedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    log = CaptureSink::install();
    sim.on(0, [](const auto& c, const testing::SimRequest& r) {
      auto req = testing::decode_request<TextRequest>(r);
      if (req) c->reply_message(r, TextResponse{req->text});
    });
  }
  RequestSocket request_socket(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto n = rt.run(connect_to(&sim, wait));
    EXPECT_TRUE(n);
    auto versions = n->versions;
    auto config = n->config;
    auto mux = new_multiplexer(std::move(n->socket), config->multiplexer_options());
    EXPECT_TRUE(sim.next_request(5s));  // the version query
    return RequestSocket(std::move(versions), std::move(mux), std::move(config));
  }
  std::size_t warnings(std::string_view text) const {
    auto recs = log->records();
    return std::size_t(std::count_if(recs.begin(), recs.end(), [&](const auto& r) {
      return r.level == Level::Warn && r.message == text;
    }));
  }

  testing::ClusterSim sim;
  ClientRuntime rt{2};
  std::shared_ptr<CaptureSink> log;
};

TEST_F(VersionedSocket, VersionQueryFrameAndAnswer) {
  sim.set_api_versions({{0, 0, 8}, {1004, 10, 18}}, "0.15.2-alpha.1");
  auto n = rt.run(connect_to(&sim, 20s));
  ASSERT_TRUE(n);
  auto req = sim.next_request(5s);
  ASSERT_TRUE(req);
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x00, 0x27, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 'f',
      'l',  'u',  'v',  'i',  'o',  0x00, 0x06, '0',  '.',  '1',  '5',  '.',  '1',  0x00, 0x05,
      'l',  'i',  'n',  'u',  'x',  0x00, 0x06, 'x',  '8',  '6',  '_',  '6',  '4'};
  EXPECT_EQ(req->frame, expected);
  ASSERT_EQ(n->versions.api_versions.size(), 2u);
  EXPECT_EQ(n->versions.api_versions[1], (codec::ApiVersionKey{1004, 10, 18}));
  EXPECT_EQ(n->versions.platform_version.to_string(), "0.15.2-alpha.1");
}

TEST_F(VersionedSocket, AnswerWithAnErrorCodeStillGivesVersions) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Versions v{c.table, {}};
    EXPECT_EQ(lookup_version(v, c.key, c.min, c.max), c.expected);
  }
}

TEST_F(VersionedSocket, RequestsGoOutAtTheChosenVersionWithTheClientId) {
  auto s = request_socket();
  auto r = rt.run(s.send_receive(TextRequest{"hello"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "hello");
  auto req = sim.next_request(5s);
  EXPECT_EQ(req->api_version, 23);  // the peer lists 0-25
  EXPECT_EQ(req->client_id, "fluvio");
  EXPECT_EQ(req->correlation_id, 1);
}

TEST_F(VersionedSocket, StaleSocketRefusesEveryRequestWithoutWriting) {
  auto s = request_socket();
  s.socket()->set_stale();
  auto a = rt.run(s.send_receive(TextRequest{"a"}));
  auto b = rt.run(s.send_async(TextRequest{"b"}));
  auto c = rt.run(s.send_receive_with_retry(TextRequest{"c"}, RetryDelays::fixed(1ms, 3)));
  for (const TransportError* e : {&a.error(), &b.error(), &c.error()}) {
    EXPECT_EQ(e->kind(), TransportError::Kind::SocketStale);
    EXPECT_EQ(e->display(), "Socket is stale");
  }
  EXPECT_FALSE(sim.next_request(200ms));
}

TEST_F(VersionedSocket, RetriesConnectionFailuresWithTheDelaysAndWarns) {
  sim.on(0, [](const auto&, const testing::SimRequest&) {});  // never answers
  auto s = request_socket(300ms);
  auto r = rt.run(s.send_receive_with_retry(TextRequest{"x"}, RetryDelays::fixed(10ms, 4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().display(),
            "Socket io Timed out: 0 secs waiting for response. API_KEY=0, CorrelationId=5");
  // The first time-out made the socket stale; the later attempts went out all the same.
  int attempts = 0;
  while (sim.next_request(100ms)) ++attempts;
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(warnings("retrying"), 4u);
  EXPECT_TRUE(s.socket()->is_stale());
}

TEST_F(VersionedSocket, DoesNotRetryOtherFailures) {
  auto s = request_socket();
  // Refused by the encoder (InvalidInput): one attempt, nothing written.
  auto r = rt.run(
      s.send_receive_with_retry(TextRequest{std::string(40000, 'x')}, RetryDelays::fixed(1ms, 4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->kind, IoKind::InvalidInput);
  EXPECT_EQ(warnings("retrying"), 0u);
  EXPECT_FALSE(sim.next_request(200ms));
  EXPECT_FALSE(is_retryable_error(TransportError::socket_closed()));
  EXPECT_FALSE(is_retryable_error(
      TransportError::io(platform::IoError::custom(IoKind::BrokenPipe, "pipe"))));
}

asio::awaitable<std::shared_ptr<const TResult<TextResponse>>> produce_first(RequestSocket s,
                                                                            std::string text) {
  auto op = s.send_async(TextRequest{std::move(text)});
  auto stream = co_await std::move(op);
  if (!stream)
    co_return std::make_shared<const TResult<TextResponse>>(platform::unexpected(stream.error()));
  auto first = first_produce_result(std::move(*stream));
  co_return co_await std::move(first);
}

TEST_F(VersionedSocket, ProduceStreamGivesItsFirstResultOrSocketClosed) {
  auto s = request_socket();
  auto ok = rt.run(produce_first(s, "one"));
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->text, "one");
  EXPECT_TRUE(log->contains(Level::Debug, "multiplexer stream: 1 closed"));

  sim.on(0, [](const auto& c, const testing::SimRequest&) { c->close(); });
  auto closed = rt.run(produce_first(s, "two"));
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().kind(), TransportError::Kind::SocketClosed);
}

TEST_F(VersionedSocket, FetchStreamAtTheGivenVersion) {
  auto s = request_socket();
  auto stream = rt.run(open_fetch_stream(s.socket(), *s.config(), TextRequest{"f"}, 17));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header().api_version, 17);
  auto req = sim.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->api_version, 17);
  EXPECT_EQ(req->client_id, "fluvio");
  auto item = rt.run(stream->next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->text, "f");
}

}  // namespace
}  // namespace transport_test
