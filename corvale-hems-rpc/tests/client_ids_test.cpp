// Request ids come from one counter per process that starts at 1, so this
// program holds a single test and always runs in a fresh process.
#include "client_fixture.hpp"

using namespace rpc_test;

TEST_F(ClientFixture, HandshakeThenRequestsCarryCounterIds) {
  testbed::EnergySim sim;
  auto client = connect(sim.address());

  auto messages = logs->messages();
  std::vector<std::string> expected = {"Talvik Client was created.", "Sending initial handshake",
                                       "Initial handshake response received",
                                       "Initial handshake was successful"};
  std::vector<std::string> ours;
  for (const auto& r : logs->records()) {
    if (r.target == "corvale_hems_rpc::client" && r.level == Level::Info) ours.push_back(r.message);
  }
  EXPECT_EQ(ours, expected);

  auto poll =
      run(rt, talvik_request(client, RpcRequest{std::nullopt, "Energy.GetPowerBalance", {}}));
  ASSERT_TRUE(poll) << poll.error().debug();
  EXPECT_EQ(poll->id, 2u);
  auto own =
      run(rt, talvik_request(client, RpcRequest{42, "X.Own", nlohmann::json{{"b", 1}, {"a", 2}}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->id, 42u);
  // The counter advanced for the call that brought its own id.
  auto next = run(rt, talvik_request(client, RpcRequest{std::nullopt, "X.Next", {}}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 4u);

  // The bytes on the wire are the four texts back to back, nothing between
  // or after them.
  ASSERT_TRUE(sim.wait_for_requests(4, 20s));
  EXPECT_EQ(sim.raw(1),
            R"({"id":1,"method":"JSONRPC.Hello","params":{"locale":"de_DE"},"token":null})"
            R"({"id":2,"method":"Energy.GetPowerBalance","params":null,"token":null})"
            R"({"id":42,"method":"X.Own","params":{"a":2,"b":1},"token":null})"
            R"({"id":4,"method":"X.Next","params":null,"token":null})");
}
