// The client against the simulated energy server on real loopback TCP:
// handshake and its retries, reconnects, time-outs, reply matching and
// notifications.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_fixture.hpp"

using namespace rpc_test;

namespace {

RpcRequest call(std::string method) { return RpcRequest{std::nullopt, std::move(method), {}}; }

using CallResult = platform::Result<TalvikResponse, RpcClientError>;

asio::awaitable<std::vector<CallResult>> concurrently(const TalvikClient& client,
                                                      std::vector<std::string> methods) {
  std::vector<std::future<std::optional<CallResult>>> futures;
  futures.reserve(methods.size());
  auto ex = co_await asio::this_coro::executor;
  for (auto& m : methods) {
    futures.push_back(testbed::spawn_future(ex, talvik_request(client, call(m))));
  }
  std::vector<CallResult> out;
  for (auto& f : futures) {
    // Poll without blocking the runtime's thread.
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    out.push_back(std::move(*f.get()));
  }
  co_return out;
}

TEST_F(ClientFixture, ServerDownRetriesTenTimesThenFails) {
  // A port held but not listened on refuses every connection, and no other
  // test can start listening on it meanwhile (as it could on a port just
  // given back).
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  auto t = fast_timings();
  t.request_timeout = 30ms;
  t.handshake_wait_unit = 2ms;
  const auto began = std::chrono::steady_clock::now();
  auto r = run(rt, connect_talvik(addr, token, t));
  // Every wait is taken, the last (512 units) too, before the error returns.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1023 * t.handshake_wait_unit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to connect to Talvik in 10 attempts");
  EXPECT_EQ(count_logged("Initial talvik handshake failed: Timeout"), 10u);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_TRUE(logged(Level::Warn, "Next connection attempt (number " + std::to_string(n) +
                                        ") in " + std::to_string(1 << (n - 1)) + " seconds..."))
        << n;
  }
  EXPECT_FALSE(logged(Level::Warn, "Next connection attempt (number 11) in 1024 seconds..."));
  // The connection task tells why it cannot connect.
  EXPECT_TRUE(wait_logged("Error in connection tasks: Connection refused (os error 111)"));
}

struct HelloCase {
  const char* name;
  Sim::HelloKind kind;
  const char* error_debug;  // start of the attempt's error in the ERROR line
  const char* info;         // an INFO line the attempt logs, or ""
};

class HelloRefused : public ClientFixture, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloRefused, EveryAttemptFails) {
  Sim sim;
  sim.set_hello(GetParam().kind);
  auto r = run(rt, connect_talvik(sim.address(), token, fast_timings()));
  ASSERT_FALSE(r);
  EXPECT_EQ(count_logged(std::string("Initial talvik handshake failed: ") + GetParam().error_debug),
            10u)
      << logs->messages()[3];
  if (*GetParam().info) {
    EXPECT_EQ(count_logged(GetParam().info), 10u);
  }
  // Only the setup line when both flags are set.
  EXPECT_EQ(count_logged("Authentication required."),
            GetParam().kind == Sim::HelloKind::AuthRequired ? 10u : 0u);
  EXPECT_EQ(sim.requests().size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HelloRefused,
    ::testing::Values(HelloCase{"error_status", Sim::HelloKind::ErrorStatus,
                                "Response(TalvikResponse { id: ", ""},
                      HelloCase{"no_params", Sim::HelloKind::NoParams,
                                "Response(TalvikResponse { id: ", ""},
                      HelloCase{"missing_uuid", Sim::HelloKind::MissingUuid,
                                "Json(Error { message: \"missing field `uuid`\"", ""},
                      HelloCase{"setup_required", Sim::HelloKind::SetupRequired, "Response(",
                                "Initial setup required. Performing initial setup."},
                      HelloCase{"auth_required", Sim::HelloKind::AuthRequired, "Response(",
                                "Authentication required. Performing authentication."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientFixture, SetupLineOnlyWhenBothFlagsAreSet) {
  Sim sim;
  sim.on("JSONRPC.Hello", Sim::Behaviour{[](const json& req) -> std::optional<json> {
           json p = Sim::hello_params();
           p["initialSetupRequired"] = true;
           p["authenticationRequired"] = true;
           return json{{"id", req["id"]}, {"status", "success"}, {"params", p}};
         }});
  auto r = run(rt, connect_talvik(sim.address(), token, fast_timings()));
  ASSERT_FALSE(r);
  EXPECT_EQ(count_logged("Initial setup required."), 10u);
  EXPECT_EQ(count_logged("Authentication required."), 0u);
}

// The server comes up only after two Hellos timed out: every queued Hello
// reaches it on the new connection in order, the last one succeeds, and the
// late replies to the earlier ones arrive as notifications. (The connection
// task's back-off decides whether the third or a later attempt is the first
// to reach the server.)
TEST_F(ClientFixture, LateServerGetsEveryQueuedHello) {
  Sim sim;
  sim.stop_listening();
  auto t = fast_timings();
  t.request_timeout = 1500ms;
  std::thread starter([&] {
    if (wait_logged("Next connection attempt (number 2) in 2 seconds...")) sim.start_listening();
  });
  auto client = connect(sim.address(), t);
  starter.join();
  auto got = sim.requests();
  ASSERT_GE(got.size(), 3u);
  std::uint64_t first = got[0].value["id"];
  for (std::uint64_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].value["method"], "JSONRPC.Hello");
    EXPECT_EQ(got[i].value["id"], first + i);
  }
  std::vector<std::uint64_t> late, expected;
  for (std::uint64_t i = 0; i + 1 < got.size(); ++i) {
    auto n = run(rt, client.notifications.recv());
    ASSERT_TRUE(n);
    late.push_back(n->id);
    expected.push_back(first + i);
  }
  std::sort(late.begin(), late.end());
  EXPECT_EQ(late, expected);
}

TEST_F(ClientFixture, LostConnectionReconnectsAndLaterRequestsSucceed) {
  Sim sim;
  auto client = connect(sim.address());
  sim.drop_connections();
  ASSERT_TRUE(sim.wait_for_connections(2, 20s));
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->params, Sim::power_balance_params());
  EXPECT_TRUE(logged(Level::Error, "Error in connection tasks: tcp client failed"));
  EXPECT_TRUE(logged(Level::Error, "Error in connection tasks: Connection tasks failed"));
  EXPECT_EQ(count_logged("Error reading from the stream: "), 1u);
  EXPECT_EQ(count_logged("Next connection attempt (number 1) in "), 1u);
}

// A request queued while the server is away goes to the next connection: the
// old writer was stopped with its failed reader and does not take it.
TEST_F(ClientFixture, RequestQueuedWhileDisconnectedGoesToTheNewConnection) {
  Sim sim;
  auto client = connect(sim.address());
  sim.stop_listening();
  ASSERT_TRUE(wait_logged("Error in connection tasks: Connection tasks failed"));
  auto pending = spawn_future(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  ASSERT_TRUE(wait_logged("Error in connection tasks: Connection refused"));
  sim.start_listening();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = std::move(*pending.get());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(sim.requests().back().connection, 2u);
}

TEST_F(ClientFixture, RequestWithoutReplyTimesOut) {
  Sim sim;
  sim.no_reply("Energy.Silent");
  auto t = fast_timings();
  auto client = connect(sim.address(), t);
  client.timings.request_timeout = 150ms;
  auto r = run(rt, talvik_request(client, call("Energy.Silent")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Writing/Reading with Tavlik Timeout");
  std::uint64_t id = sim.requests().back().value["id"];
  EXPECT_TRUE(logged(
      Level::Error,
      "Timeout while waiting for response for request: FullRpcRequest { id: " + std::to_string(id) +
          ", method: \"Energy.Silent\", params: None, token: None }"));
  EXPECT_EQ(client.pending->size(), 0u);
}

TEST_F(ClientFixture, LateReplyBecomesANotification) {
  Sim sim;
  sim.slow_reply("Energy.Slow", 400ms);
  auto client = connect(sim.address());
  client.timings.request_timeout = 100ms;
  auto r = run(rt, talvik_request(client, call("Energy.Slow")));
  ASSERT_FALSE(r);
  auto n = run(rt, client.notifications.recv());
  ASSERT_TRUE(n);
  EXPECT_EQ(json(n->id), sim.requests().back().value["id"]);
  EXPECT_EQ(n->params, (json{{"method", "Energy.Slow"}}));
}

TEST_F(ClientFixture, RepliesMatchInAnyOrderAndSeveralPerSegment) {
  Sim sim;
  auto client = connect(sim.address());
  sim.hold_replies(3);  // written in reverse order, in one segment
  for (const char* m : {"A.One", "A.Two", "A.Three"}) {
    sim.reply_with(m, "success", json{{"m", m}});
  }
  auto results = run(rt, concurrently(client, {"A.One", "A.Two", "A.Three"}));
  ASSERT_EQ(results.size(), 3u);
  const char* names[] = {"A.One", "A.Two", "A.Three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().debug();
    EXPECT_EQ(results[i]->params, (json{{"m", names[i]}}));
  }
}

TEST_F(ClientFixture, ReplySplitOverManySegments) {
  Sim sim;
  auto client = connect(sim.address());
  sim.split_writes(3, 1ms);
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->params, Sim::power_balance_params());
}

// A reply of most of a megabyte arrives in many reads and is read once, whole;
// the connection goes on with the next call.
TEST_F(ClientFixture, LargeReplyArrivesAndTheConnectionGoesOn) {
  Sim sim;
  json items = json::array();
  for (int i = 0; i < 20000; ++i)
    items.push_back({{"n", i}, {"name", "device " + std::to_string(i)}});
  sim.reply_with("Energy.Big", "success", json{{"items", items}});
  auto t = fast_timings();
  t.request_timeout = 120s;  // a hang guard only: sanitizer builds are slow with this much
  auto client = connect(sim.address(), t);
  auto big = run(rt, talvik_request(client, call("Energy.Big")));
  ASSERT_TRUE(big) << big.error().debug();
  EXPECT_EQ(big->params, (json{{"items", items}}));
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  EXPECT_TRUE(r);
  EXPECT_EQ(count_logged("Error parsing the json slice"), 0u);
}

TEST_F(ClientFixture, UnknownIdsAndGarbage) {
  Sim sim;
  auto client = connect(sim.address());
  sim.notify(json{{"id", 900000001}, {"notification", "Energy.Changed"}, {"params", {{"w", 1}}}});
  auto n = run(rt, client.notifications.recv());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 900000001u);
  EXPECT_EQ(n->notification, "Energy.Changed");

  // Garbage is a final parse error; the stream goes on after it.
  sim.send_raw(R"({"id":900000002}xyz)");
  auto m = run(rt, client.notifications.recv());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 900000002u);
  ASSERT_TRUE(
      wait_logged("Error parsing the json slice: expected value at line 1 column 17 - Buffer: ["));
  EXPECT_TRUE(wait_logged("Error parsing the json slice: expected value at line 1 column 17"));
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  EXPECT_TRUE(r);
}

// Far more notifications than the queue holds, none taken: the reader keeps
// reading, a call made behind them gets its reply, and every notification is
// still there, in order, once the loop takes them.
TEST_F(ClientFixture, UntakenNotificationsNeverHoldUpAReply) {
  Sim sim;
  auto client = connect(sim.address());
  constexpr std::uint64_t kFlood = 3000, kFirst = 700000000;
  std::string flood;
  for (std::uint64_t i = 0; i < kFlood; ++i) flood += json{{"id", kFirst + i}}.dump();
  sim.send_raw(flood);
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->params, Sim::power_balance_params());
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    auto n = run(rt, client.notifications.recv());
    ASSERT_TRUE(n);
    ASSERT_EQ(n->id, kFirst + i);
  }
  EXPECT_FALSE(client.notifications.try_recv());
}

TEST_F(ClientFixture, CancellationEndsTheConnectionTasks) {
  Sim sim;
  auto client = connect(sim.address());
  token.cancel();
  ASSERT_TRUE(
      wait_logged("Cancellation token was cancelled. Stopping reader task."));  // the parser
  // The writer notices only with its next text, the reader after that reply.
  client.timings.request_timeout = 200ms;
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  EXPECT_FALSE(r);  // the parser has gone, so the reply is not dispatched
  EXPECT_TRUE(wait_logged("Cancellation token was cancelled. Stopping writer task."));
  EXPECT_TRUE(wait_logged("Connection tasks completed successfully."));
  EXPECT_TRUE(wait_logged("Talvik Connection tasks stopped."));
  // The reader ended at the reply: either it found the parser's channel
  // closed, or it looked at the token first (the reply came in two reads, or
  // the parser's end of the channel was not yet let go), and says so in the
  // parser's words.
  const std::size_t closed =
      count_logged("Talvik Forward Response channel closed. Stopping reader task: channel closed");
  const std::size_t cancelled =
      count_logged("Cancellation token was cancelled. Stopping reader task.");
  EXPECT_EQ(closed + cancelled, 2u)
      << closed << " channel-closed lines, " << cancelled << " cancellation lines";
}

TEST_F(ClientFixture, DroppedClientClosesTheRequestQueue) {
  Sim sim;
  { auto client = connect(sim.address()); }
  EXPECT_TRUE(wait_logged("Request channel closed. Stopping writer task."));
}

}  // namespace

// Through the whole client: a notification past the reader's bound is
// dropped and the next one on the same connection arrives; a string that
// never ends costs the connection, and the next connection delivers again.
TEST_F(ClientFixture, AValuePastTheBoundIsDroppedAndAnEndlessOneCostsOnlyTheConnection) {
  Sim sim;
  auto t = fast_timings();
  t.value_limits = {std::size_t{64} << 10, std::size_t{256} << 10};
  auto client = connect(sim.address(), t);
  const std::string pad(std::size_t{200} << 10, 'p');
  sim.send_raw(R"({"id":900000001,"notification":"Big","params":")" + pad + R"("})");
  sim.notify(json{{"id", 900000002}, {"notification", "After"}});
  auto n = run(rt, client.notifications.recv());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, 900000002u);
  EXPECT_EQ(count_logged("Dropping a JSON value from the energy server: "), 1u);
  EXPECT_EQ(sim.connections_accepted(), 1u);

  sim.send_raw(R"({"id":900000003,"params":")" + pad + pad);
  ASSERT_TRUE(
      wait_logged("Error reading from the stream: a JSON value of more than 262144 bytes "
                  "did not end"));
  ASSERT_TRUE(sim.wait_for_connections(2, 20s));
  auto r = run(rt, talvik_request(client, call("Energy.GetPowerBalance")));
  EXPECT_TRUE(r) << r.error().debug();
  EXPECT_EQ(count_logged("Dropping a JSON value from the energy server: "), 2u);
}
