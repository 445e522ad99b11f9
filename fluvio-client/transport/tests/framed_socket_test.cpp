/*
 * Checks how the client connects and how it cuts a byte stream into frames that start with a
 * four-byte count, mostly against a simulated peer. In the stream tests the client reads on a
 * thread of its own while the test's thread plays the peer, writing bytes and sometimes ending its
 * sending side. What was read is turned into short texts, so that frames, errors and the end
 * compare as one list. The last test needs no connection and pins down the wording of errors.
 */
#include "fluvio/transport/framed_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "client_runtime.hpp"
#include "cluster_sim/sim_peer.hpp"

namespace fluvio::transport {
namespace {

using namespace std::chrono_literals;
using platform::IoKind;
using transport_test::ClientRuntime;

// The connector lives in this coroutine's frame, which lasts until the awaited connect is done.
asio::awaitable<TResult<FramedSocket>> connect_to(std::string addr) {
  TcpConnector c;
  auto op = connect_with_connector(std::move(addr), c);
  co_return co_await std::move(op);
}

// Reads `count` items from a fresh connection to the peer.
asio::awaitable<std::vector<FrameItem>> read_items(std::string addr, int count) {
  auto connecting = connect_to(addr);
  auto s = co_await std::move(connecting);
  std::vector<FrameItem> items;
  if (!s) co_return items;
  // Goes on after an error or the end, because the cases also check what the stream answers from
  // then on.
  for (int i = 0; i < count; ++i) items.push_back(co_await s->stream.next());
  co_return items;
}

// A frame whose content is "end" or begins with "error:" would look like the real thing, so test
// data should avoid both.
std::string bytes_text(const FrameItem& it) {
  if (auto* b = std::get_if<Bytes>(&it)) return std::string(b->data(), b->data() + b->size());
  if (auto* e = std::get_if<platform::IoError>(&it)) return "error:" + e->message;
  return "end";
}

TEST(FramedSocket, RefusedConnectionNamesTheAddress) {
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes with this block, which leaves a
    // port that nobody listens on and so a refused connection.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  ClientRuntime rt;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = rt.run(connect_to(addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(r.error().source()->kind, IoKind::ConnectionRefused);
  EXPECT_EQ(r.error().display(),
            "Socket io Connection refused (os error 111), can't connect to " + addr);
}

TEST(FramedSocket, AnEmptyHostResolvesToNoAddress) {
  // Something listens on the loopback port: an empty host must not reach it.
  testbed::SimPeer sim;
  ClientRuntime rt;
  const std::string port = std::to_string(sim.port());
  for (const std::string& addr : {":" + port, "[]:" + port}) {
    auto r = rt.run(connect_to(addr));
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().source()->kind, IoKind::InvalidInput) << addr;
    EXPECT_EQ(r.error().display(),
              "Socket io could not connect to any of the addresses, can't connect to " + addr);
  }
  // Gives a stray connection 200 ms to turn up before the count is checked.
  EXPECT_FALSE(sim.connection(0, 200ms));
  EXPECT_EQ(sim.connection_count(), 0u);
}

TEST(FramedSocket, KeepAliveOptionsAreSet) {
  testbed::SimPeer sim;
  ClientRuntime rt;
  auto s = rt.run(connect_to(sim.address()));
  ASSERT_TRUE(s);
  const int fd = s->sink.fd();
  auto get = [fd](int level, int name) {
    int v = -1;
    // Starts at -1 so that a failed call can't pass for one of the expected values.
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds: the first probe goes out after 7200 idle, then 9 probes 75 apart, so a peer that
  // vanished is given up after about 7200 + 9 * 75 = 7875.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 7200);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 75);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(s->sink.display(), "fd(" + std::to_string(fd) + ")");
}

// One script for the peer and what the client should read. The length of expected is also the
// number of items read, so without close_after an entry too many would leave the reader waiting.
struct StreamCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> writes;  // written one after the other
  bool close_after;
  std::vector<std::string> expected;
};

// The count is big-endian and only its last byte is set, so the content may be at most 255 bytes:
// "abc" becomes 0 0 0 3 a b c.
std::vector<std::uint8_t> frame(std::string_view s) {
  std::vector<std::uint8_t> f(4 + s.size());
  f[3] = std::uint8_t(s.size());
  std::copy(s.begin(), s.end(), f.begin() + 4);
  return f;
}
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FramedSocket, CutsFramesFromTheByteStream) {
  // Where "end" follows an error, the stream is finished for good, even when the peer has kept the
  // connection open, as after a negative count. The end itself repeats on further reads.
  std::vector<StreamCase> cases = {
      {"two frames in one write", {cat(frame("abc"), frame("defg"))}, false, {"abc", "defg"}},
      {"a frame in pieces", {{0, 0}, {0, 5, 'h', 'e'}, {'l', 'l'}, {'o'}}, false, {"hello"}},
      {"an empty frame", {frame(""), frame("x")}, false, {"", "x"}},
      {"end between frames", {frame("a")}, true, {"a", "end", "end"}},
      {"three bytes of a count, then the end",
       {{0, 0, 0}},
       true,
       {"error:bytes remaining on stream", "end"}},
      {"a negative count",
       {{0xff, 0xff, 0xff, 0xff}},
       false,
       {"error:invalid frame size: -1", "end"}},
      // The largest count a frame can have is 2^31 - 5 (count + 4 fits an int32).
      {"one past the largest count",
       {{0x7f, 0xff, 0xff, 0xfc, 'x'}},
       false,
       {"error:invalid frame size: 2147483644", "end"}},
      {"the largest count is awaited",
       {{0x7f, 0xff, 0xff, 0xfb, 'x'}},
       true,
       {"error:bytes remaining on stream", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::SimPeer sim;
    ClientRuntime rt;
    // run() holds its thread until the items are read, so it needs a thread other than the one
    // that writes them.
    auto fut = std::async(std::launch::async, [&] {
      return rt.run(read_items(sim.address(), int(c.expected.size())));
    });
    auto conn = sim.connection(0, 10s);
    ASSERT_TRUE(conn);
    for (const auto& w : c.writes) {
      conn->write_raw(w);
      std::this_thread::sleep_for(5ms);  // keep pieces apart on the wire
    }
    // Ends only the sending direction. A cut-off count or frame is reported as an error once this
    // end arrives; before that the client would simply wait for more.
    if (c.close_after) conn->shutdown_send();
    auto items = fut.get();
    std::vector<std::string> got;
    got.reserve(items.size());
    for (const auto& it : items) got.push_back(bytes_text(it));
    EXPECT_EQ(got, c.expected);
  }
}

// read_items holds all three items until the last read is over, so memory reused or freed under
// the first small frame while the buffer grows for 200000 bytes would show in its text.
TEST(FramedSocket, LargeFrameGrowsTheBufferAndSurvivesLaterReads) {
  testbed::SimPeer sim;
  ClientRuntime rt;
  auto fut = std::async(std::launch::async, [&] { return rt.run(read_items(sim.address(), 3)); });
  auto conn = sim.connection(0, 10s);
  ASSERT_TRUE(conn);
  const std::vector<std::uint8_t> big(200000, 'z');
  conn->send_frame(std::vector<std::uint8_t>{'a'});
  conn->send_frame(big);
  conn->send_frame(std::vector<std::uint8_t>{'b'});
  auto items = fut.get();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(bytes_text(items[0]), "a");  // still intact after the buffer moved
  EXPECT_EQ(std::get<Bytes>(items[1]).size(), big.size());
  EXPECT_EQ(bytes_text(items[2]), "b");
}

// Reads one item, then reports how much room the read buffer had taken.
asio::awaitable<std::pair<std::string, std::size_t>> read_one_and_capacity(std::string addr) {
  auto connecting = connect_to(addr);
  auto s = co_await std::move(connecting);
  if (!s) co_return std::pair<std::string, std::size_t>{"no connection", 0};
  auto item = co_await s->stream.next();
  // 31 is the length of "error:bytes remaining on stream", so that error survives whole while a
  // long frame is cut to its first 31 bytes.
  co_return std::pair{bytes_text(item).substr(0, 31), s->stream.capacity()};
}

// The buffer follows the bytes that arrive, not the count: a peer that
// announces 2 GB and sends 1 MB costs about 1 MB, and a frame that arrives
// in pieces never costs more than its own size.
TEST(FramedSocket, ReadBufferGrowsWithTheBytesReceivedUpToTheFrame) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::size_t sent;
    std::size_t max_capacity;
  };
  const std::size_t mib = 1 << 20;
  // 0x7ffffffb is the largest count that is accepted, so the first case is awaited and not
  // refused. Its bound is the 1 MiB sent plus a quarter and 64 KiB, 1376256 bytes; the second
  // allows the 300000 bytes and the four of the count.
  const Case cases[] = {
      {"announces 2 GB, sends 1 MB", 0x7ffffffb, mib, mib + mib / 4 + std::size_t{64} * 1024},
      {"a 300 kB frame in pieces", 300000, 300000, 300004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::SimPeer sim;
    ClientRuntime rt;
    auto fut = std::async(std::launch::async,
                          [&] { return rt.run(read_one_and_capacity(sim.address())); });
    auto conn = sim.connection(0, 10s);
    ASSERT_TRUE(conn);
    // Written by hand, highest byte first, because the count announced may differ from the bytes
    // that follow.
    conn->write_raw({std::uint8_t(c.count >> 24), std::uint8_t(c.count >> 16),
                     std::uint8_t(c.count >> 8), std::uint8_t(c.count)});
    for (std::size_t done = 0; done < c.sent; done += 10000) {
      // The last piece is whatever remains: 1 MiB is 104 pieces of 10000 and one of 8576.
      conn->write_raw(std::vector<std::uint8_t>(std::min<std::size_t>(10000, c.sent - done), 'q'));
      if (done % 100000 == 0) std::this_thread::sleep_for(2ms);  // let reads see pieces
    }
    // The short case needs the end to finish the read; a complete frame is delivered without it.
    if (c.sent < c.count) conn->shutdown_send();
    auto [item, capacity] = fut.get();
    EXPECT_EQ(item, c.sent < c.count ? "error:bytes remaining on stream" : std::string(31, 'q'));
    EXPECT_LE(capacity, c.max_capacity);
    // The buffer must at least hold what was sent, which also shows that the capacity was read
    // after the bytes had arrived.
    EXPECT_GE(capacity, c.sent);
  }
}

TEST(TransportError, TextForms) {
  auto io = TransportError::io(platform::IoError::custom(IoKind::TimedOut, "late"));
  EXPECT_EQ(io.display(), "Socket io late");
  // Without a message of its own, the error repeats the source's text as msg.
  EXPECT_EQ(io.debug(), "Io { source: Custom { kind: TimedOut, error: \"late\" }, msg: \"late\" }");
  EXPECT_EQ(TransportError::socket_closed().display(), "Socket closed");
  EXPECT_EQ(TransportError::socket_closed().debug(), "SocketClosed");
  EXPECT_EQ(TransportError::socket_stale().display(), "Socket is stale");
  EXPECT_EQ(TransportError::socket_stale().debug(), "SocketStale");
  // Only some errors carry a source, so callers must make sure of the kind or test for null before
  // using it.
  EXPECT_EQ(TransportError::socket_stale().source(), nullptr);
}

}  // namespace
}  // namespace fluvio::transport
