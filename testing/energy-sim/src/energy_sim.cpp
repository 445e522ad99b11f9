/*
 * Runs the server on one io_context thread. An accept coroutine starts one reader coroutine per
 * connection; the reader cuts the byte stream into JSON values, and handle() records each value
 * and picks its reply, which passes through the optional delay and hold stages into the session's
 * queue, where pump() writes it. Settings and records sit behind one mutex, while sockets, queues
 * and timers belong to the io thread, so public calls that touch those are posted there and waited
 * for. The destructor has to close everything before it can join, since pending operations keep
 * the thread running.
 */
#include "testing/energy_sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace testbed {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Makes an awaited operation return a tuple of error code and result instead of throwing, so a
// closed socket ends a coroutine's loop through an ordinary check.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the JSON value starting at `start` (after whitespace), or nullopt
// while it is incomplete. Only containers and strings need tracking: the
// client writes one object per request.
std::optional<std::size_t> value_end(const std::string& s, std::size_t start) {
  // Brackets inside strings must not count. For {"a":"}"} the brace at index 6 is skipped because
  // in_string is set, and the one at index 8 brings depth to 0, so the result is 9.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      // The test is <= 0 so that a stray closing bracket at depth 0 becomes a value of its own. It
      // then fails to parse and is recorded without an answer, and the reader moves on to what
      // follows.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && !is_ws(c)) {
      // A bare scalar: up to the next whitespace or container.
      std::size_t j = i;
      while (j < s.size() && !is_ws(s[j]) && s[j] != '{' && s[j] != '[') ++j;
      // A scalar that reaches the end of the buffer may go on in the next read: 42 could still
      // become 421. It counts as complete only once a whitespace character or an opening bracket
      // follows.
      if (j == s.size()) return std::nullopt;
      return j;
    }
  }
  return std::nullopt;
}

}  // namespace

// Held by shared_ptr because the thread, the coroutines and the completion handlers each keep a
// reference, so the state outlives whatever is still pending on it.
struct EnergySim::State : std::enable_shared_from_this<EnergySim::State> {
  struct Session {
    explicit Session(tcp::socket s, std::size_t n)
        : sock(std::move(s)), id(n), gap(sock.get_executor()) {}
    tcp::socket sock;
    std::size_t id;
    // The front piece doubles as the buffer of a pending async_write, so it must stay in place
    // until that write completes. Appending to a deque leaves references to its elements valid, so
    // new pieces may be queued meanwhile.
    std::deque<std::pair<std::string, std::chrono::milliseconds>> out;  // piece, gap after it
    asio::steady_timer gap;  // the pause after a piece of a split write
    bool writing = false;    // a write the kernel did not take at once, or a gap, is under way
    bool closed = false;

    // Safe to repeat. Closing the socket makes the reader's pending read fail, which ends that
    // coroutine, and cancelling the timer ends a pause early; its handler then finds the session
    // closed and writes nothing.
    void close() {
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      gap.cancel();
    }
  };
  using SessionPtr = std::shared_ptr<Session>;

  // Declared before the acceptor, which is constructed from it and must be destroyed first.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending, as after stop_listening(). Without it
  // the thread would end there and a later start_listening() would wait for a task that nobody
  // runs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  tcp::acceptor acceptor{io};

  // Guards the fields from port to open. It is not recursive, so it has to be released before
  // calling anything that may lock it again, such as write() or a Behaviour's function.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint16_t port = 0;  // set anew by every listen(), on the io thread
  HelloKind hello = HelloKind::Valid;
  std::size_t hello_from = 1;
  // Counts Hello requests over all connections, and only those that reach hello_reply().
  std::size_t hellos_seen = 0;
  std::map<std::string, Behaviour> behaviours;
  std::size_t hold_n = 0;
  std::vector<std::string> held;
  std::size_t split = 0;
  std::chrono::milliseconds gap{0};
  std::vector<Received> received;
  std::map<std::size_t, std::string> raw;  // connection -> every byte it brought
  std::map<std::string, std::chrono::milliseconds> delays;
  std::size_t accepted = 0;
  std::size_t open = 0;

  std::vector<SessionPtr> sessions;                        // io thread only
  // Weak, because each timer is owned by its own wait handler and goes away once that has run. The
  // list only lets the destructor cancel the ones still waiting.
  std::vector<std::weak_ptr<asio::steady_timer>> delayed;  // io thread only

  // Capturing f and done by reference works because the caller blocks until the task has set the
  // promise. On the io thread itself that wait would never end.
  template <class F>
  void run_on_io(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Needs a State already owned by a shared_ptr, because of shared_from_this(), so it is called by
  // the EnergySim constructor and not by State's own.
  void listen() {
    std::uint16_t at;
    {
      std::lock_guard lk(mu);
      at = port;
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), at);
    acceptor.open(ep.protocol());
    // Lets the same port be bound again while connections from before a stop still linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    {
      std::lock_guard lk(mu);
      // With port 0 the system has chosen one by now. Storing it here is what makes a later
      // listen() come back on the same port.
      port = acceptor.local_endpoint().port();
    }
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
  }

  // Static with the state passed by value: a coroutine copies its parameters into its frame, so
  // the state lives as long as the loop does. Closing the acceptor fails the pending accept and
  // ends the loop; listen() starts a new one.
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      auto accepted = co_await self->acceptor.async_accept(nothrow);
      if (std::get<0>(accepted)) co_return;
      tcp::socket sock = std::move(std::get<1>(accepted));
      // Without this, Nagle's algorithm could merge the small pieces of a split write into one
      // segment.
      sock.set_option(tcp::no_delay(true));
      sock.non_blocking(true);  // replies are written at once, see pump()
      std::size_t n;
      {
        std::lock_guard lk(self->mu);
        n = ++self->accepted;
        ++self->open;
      }
      self->cv.notify_all();
      auto s = std::make_shared<Session>(std::move(sock), n);
      self->sessions.push_back(s);
      asio::co_spawn(self->io, reader(self, s), asio::detached);
    }
  }

  void session_gone(const SessionPtr& s) {
    s->close();
    std::erase(sessions, s);
  }

  static asio::awaitable<void> reader(std::shared_ptr<State> self, SessionPtr s) {
    std::string buf;
    // Large reads: each read looks for the end of the value from its start,
    // and a request of megabytes read 4 KiB at a time took seconds.
    std::vector<char> area(std::size_t{256} << 10);
    for (;;) {
      auto got = co_await s->sock.async_read_some(asio::buffer(area), nothrow);
      std::size_t n = std::get<1>(got);
      if (std::get<0>(got) || n == 0) break;
      {
        std::lock_guard lk(self->mu);
        // Stored before the values are handled, so once a request shows up in the records its
        // bytes are already in raw().
        self->raw[s->id].append(area.data(), n);
      }
      buf.append(area.data(), n);
      std::size_t pos = 0;
      // One read may bring several values, or part of one. With {"a":1} {"b" in the buffer, the
      // first value is handled, pos moves to 8 past the blank, and the 4 unfinished characters
      // stay for the next read.
      for (;;) {
        while (pos < buf.size() && is_ws(buf[pos])) ++pos;
        auto end = value_end(buf, pos);
        if (!end) break;
        std::string text = buf.substr(pos, *end - pos);
        pos = *end;
        self->handle(s, std::move(text));
        if (s->closed) break;
      }
      buf.erase(0, pos);
      if (s->closed) break;
    }
    {
      std::lock_guard lk(self->mu);
      // This is the only place the count goes down, and it runs when the reader resumes. So
      // open_connections() may still include a connection for a moment after drop_connections()
      // has returned.
      --self->open;
    }
    self->cv.notify_all();
    self->session_gone(s);
  }

  // Writes the queued pieces, on the io thread as every session's work. A
  // piece goes to the socket at once while the kernel takes it, so a reply
  // leaves within the read that brought its request; only what is left
  // over, and a split write's pause, wait for a completion.
  void pump(const SessionPtr& s) {
    // The writing flag keeps the pieces in order: while a write or a pause is pending, other
    // callers only queue, and the completion handler calls pump() again.
    while (!s->closed && !s->writing && !s->out.empty()) {
      auto& piece = s->out.front().first;
      boost::system::error_code ec;
      const std::size_t n = s->sock.write_some(asio::buffer(piece), ec);
      // would_block is no failure here: n is then 0 and the whole piece goes to async_write below.
      if (ec && ec != asio::error::would_block) return s->close();
      if (n < piece.size()) {
        piece.erase(0, n);
        s->writing = true;
        asio::async_write(
            s->sock, asio::buffer(piece),
            [self = shared_from_this(), s](boost::system::error_code ec, std::size_t) {
              if (ec) return s->close();
              s->writing = false;
              self->piece_written(s);
              self->pump(s);
            });
        return;
      }
      piece_written(s);
    }
  }

  void piece_written(const SessionPtr& s) {
    const auto pause = s->out.front().second;
    s->out.pop_front();
    if (pause.count() == 0) return;
    // A pause counts as writing, which stops the loop in pump() until the timer's handler clears
    // the flag.
    s->writing = true;
    s->gap.expires_after(pause);
    s->gap.async_wait([self = shared_from_this(), s](boost::system::error_code) {
      s->writing = false;
      self->pump(s);
    });
  }

  // Queues bytes for one session, in pieces when writes are split.
  void write(const SessionPtr& s, std::string bytes) {
    if (s->closed) return;
    std::size_t piece;
    std::chrono::milliseconds pause;
    {
      std::lock_guard lk(mu);
      piece = split;
      pause = gap;
    }
    if (piece == 0 || bytes.size() <= piece) {
      s->out.emplace_back(std::move(bytes), piece == 0 ? std::chrono::milliseconds(0) : pause);
    } else {
      // With split at 4, a value of 10 bytes becomes pieces of 4, 4 and 2. The pause also follows
      // the last piece, so the next value starts in a segment of its own.
      for (std::size_t i = 0; i < bytes.size(); i += piece) {
        s->out.emplace_back(bytes.substr(i, piece), pause);
      }
    }
    pump(s);
  }

  void send_reply(const SessionPtr& s, std::string text) {
    {
      std::lock_guard lk(mu);
      // With hold_n at 3, replies A, B and C leave as CBA when C arrives, and hold_n returns to 0,
      // so the fourth goes out directly. The joined text is written to the connection of the reply
      // that completed the set.
      if (hold_n > 0) {
        held.push_back(std::move(text));
        if (held.size() < hold_n) return;
        // The held replies go out last first, in one write.
        text.clear();
        for (auto it = held.rbegin(); it != held.rend(); ++it) text += *it;
        held.clear();
        hold_n = 0;
      }
    }
    write(s, std::move(text));
  }

  std::optional<json> hello_reply(const json& id) {
    HelloKind kind;
    {
      std::lock_guard lk(mu);
      ++hellos_seen;
      // With hello_from at 3, the first two requests get nothing and the third is answered.
      // Requests already seen count too, since changing the setting does not reset hellos_seen.
      if (hellos_seen < hello_from) return std::nullopt;
      kind = hello;
    }
    json params = hello_params();
    switch (kind) {
      case HelloKind::Valid: break;
      case HelloKind::SetupRequired: params["initialSetupRequired"] = true; break;
      case HelloKind::AuthRequired: params["authenticationRequired"] = true; break;
      case HelloKind::MissingUuid: params.erase("uuid"); break;
      case HelloKind::ErrorStatus:
        return json{{"id", id}, {"status", "error"}, {"error", "refused"}};
      case HelloKind::NoParams: return json{{"id", id}, {"status", "success"}};
      case HelloKind::NoReply: return std::nullopt;
    }
    return json{{"id", id}, {"status", "success"}, {"params", params}};
  }

  void handle(const SessionPtr& s, std::string text) {
    json value = json::parse(text, nullptr, false);
    {
      std::lock_guard lk(mu);
      // Recorded before any answer is built, so a client that holds its reply can rely on the
      // request being in the records. Text that does not parse is recorded as well, with a
      // discarded value, and gets no answer.
      received.push_back(Received{std::move(text), value, s->id});
    }
    cv.notify_all();
    if (!value.is_object()) return;
    json id = value.contains("id") ? value["id"] : json();
    std::string method = value.contains("method") && value["method"].is_string()
                             ? value["method"].get<std::string>()
                             : std::string();

    std::optional<Behaviour> b;
    std::chrono::milliseconds held_back{0};
    {
      // The behaviour is copied out so that its function runs without the lock: it may then call
      // the setters, and replacing it meanwhile does no harm.
      std::lock_guard lk(mu);
      auto it = behaviours.find(method);
      if (it != behaviours.end()) b = it->second;
      auto d = delays.find(method);
      // A delay set for the method itself wins over the one for "*"; the two are not added.
      if (d == delays.end()) d = delays.find("*");
      if (d != delays.end()) held_back = d->second;
    }
    std::optional<json> reply;
    std::chrono::milliseconds delay{0};
    // A scripted behaviour comes before the built-in answers, so one for JSONRPC.Hello replaces
    // the configured Hello and leaves hellos_seen untouched. An empty reply function means no
    // answer.
    if (b) {
      if (b->drop_connection) {
        session_gone(s);
        return;
      }
      if (b->reply) reply = b->reply(value);
      delay = b->delay;
    } else if (method == "JSONRPC.Hello") {
      reply = hello_reply(id);
    } else if (method == "Energy.GetPowerBalance") {
      reply = json{{"id", id}, {"status", "success"}, {"params", power_balance_params()}};
    } else {
      reply = json{{"id", id}, {"status", "error"}, {"error", "Unknown method: " + method}};
    }
    if (!reply) return;
    if (reply->is_object() && !reply->contains("id")) (*reply)["id"] = id;
    // The replace handler substitutes invalid UTF-8 in a scripted reply, where the default would
    // throw on the io thread.
    std::string out = reply->dump(-1, ' ', false, json::error_handler_t::replace);
    // Both delays add up: a slow_reply() of 50 ms under a delay_replies() of 200 ms arrives after
    // 250 ms.
    delay += held_back;
    if (delay.count() == 0) {
      send_reply(s, std::move(out));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    delayed.push_back(timer);
    // The handler ignores the error code, so a cancelled timer also gets here; write() then drops
    // the text if the session is closed.
    timer->async_wait([self = shared_from_this(), s, timer, out = std::move(out)](auto) mutable {
      self->send_reply(s, std::move(out));
    });
  }
};

EnergySim::EnergySim(std::uint16_t port) : s_(std::make_shared<State>()) {
  s_->port = port;  // no other thread yet
  s_->guard.emplace(s_->io.get_executor());
  // Done before the thread exists, so a port that cannot be bound throws out of the constructor.
  // The accept loop is only queued here and starts with io.run().
  s_->listen();
  s_->thread = std::thread([s = s_] { s->io.run(); });
}

EnergySim::~EnergySim() {
  // Handing the closes to the io thread, or joining it, fails only when
  // the process is out of resources. The thread then still runs on the
  // state, so there is no clean way on: say why and end here.
  try {
    s_->run_on_io([s = s_] {
      boost::system::error_code ec;
      s->acceptor.close(ec);
      // Walks a copy, because session_gone() erases from the vector being walked.
      for (auto& x : std::vector(s->sessions)) s->session_gone(x);
      for (auto& w : s->delayed) {
        if (auto t = w.lock()) t->cancel();
      }
    });
    // Every task ends on its own now; the thread returns once they have.
    s_->guard.reset();
    s_->thread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "energy-sim: cannot stop its thread: %s\n", e.what());
    std::terminate();
  }
}

std::uint16_t EnergySim::port() const {
  std::lock_guard lk(s_->mu);
  return s_->port;
}
std::string EnergySim::address() const { return "127.0.0.1:" + std::to_string(port()); }

void EnergySim::set_hello(HelloKind kind) {
  std::lock_guard lk(s_->mu);
  s_->hello = kind;
}
void EnergySim::answer_hello_from(std::size_t nth) {
  std::lock_guard lk(s_->mu);
  s_->hello_from = nth;
}
void EnergySim::on(const std::string& method, Behaviour b) {
  std::lock_guard lk(s_->mu);
  s_->behaviours[method] = std::move(b);
}
void EnergySim::reply_with(const std::string& method, const std::string& status,
                           std::optional<json> params) {
  on(method,
     Behaviour{[status, params = std::move(params)](const json& req) -> std::optional<json> {
       // value() throws on anything but an object; handle() passes only objects. A request without
       // an id gets a null one.
       json r{{"id", req.value("id", json())}, {"status", status}};
       if (params) r["params"] = *params;
       return r;
     }});
}
void EnergySim::no_reply(const std::string& method) {
  on(method, Behaviour{[](const json&) -> std::optional<json> { return std::nullopt; }});
}
void EnergySim::slow_reply(const std::string& method, std::chrono::milliseconds delay) {
  on(method, Behaviour{[method](const json& req) -> std::optional<json> {
                         return json{{"id", req.value("id", json())},
                                     {"status", "success"},
                                     {"params", {{"method", method}}}};
                       },
                       delay});
}
void EnergySim::delay_replies(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lk(s_->mu);
  if (delay.count() == 0)
    s_->delays.erase(method);
  else
    s_->delays[method] = delay;
}
void EnergySim::hold_replies(std::size_t n) {
  std::lock_guard lk(s_->mu);
  s_->hold_n = n;
  // Replies held so far are discarded, not sent, also when n is 0.
  s_->held.clear();
}
void EnergySim::split_writes(std::size_t bytes, std::chrono::milliseconds gap) {
  std::lock_guard lk(s_->mu);
  s_->split = bytes;
  s_->gap = gap;
}

json EnergySim::hello_params() {
  return json{{"authenticationRequired", false},
              {"initialSetupRequired", false},
              {"language", "de"},
              {"locale", "de_DE"},
              {"name", "Simulated Talvik"},
              {"protocol version", "8.2"},
              {"pushButtonAuthAvailable", false},
              {"server", "energy-sim"},
              {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
              {"version", "1.0.0"},
              {"permissionScopes", json::array({"PermissionScopeAdmin"})}};
}

json EnergySim::power_balance_params() {
  // The figures agree with each other: consumption 812.5 minus production 2310.0 gives acquisition
  // -1497.5, with nothing going to or from storage.
  return json{{"currentPowerConsumption", 812.5},
              {"currentPowerProduction", 2310.0},
              {"currentPowerAcquisition", -1497.5},
              {"currentPowerStorage", 0.0}};
}

void EnergySim::notify(const json& message) {
  send_raw(message.dump(-1, ' ', false, json::error_handler_t::replace));
}
void EnergySim::send_raw(std::string bytes) {
  // The reference to bytes holds because the call waits for the task. It returns once each session
  // has the bytes queued or written, not when clients have read them.
  s_->run_on_io([s = s_, &bytes] {
    // No copy of the list is needed here: a failed write closes its session but leaves the erasing
    // to the reader.
    for (auto& x : s->sessions) s->write(x, bytes);
  });
}
void EnergySim::drop_connections() {
  s_->run_on_io([s = s_] {
    for (auto& x : std::vector(s->sessions)) s->session_gone(x);
  });
}
void EnergySim::stop_listening() {
  s_->run_on_io([s = s_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    for (auto& x : std::vector(s->sessions)) s->session_gone(x);
  });
}
void EnergySim::start_listening() {
  s_->run_on_io([s = s_] { s->listen(); });
}

std::vector<EnergySim::Received> EnergySim::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->received;
}
std::vector<EnergySim::Received> EnergySim::requests_since(std::size_t from) const {
  std::lock_guard lk(s_->mu);
  // Needed before the iterator arithmetic below, which is undefined past the end.
  if (from >= s_->received.size()) return {};
  return {s_->received.begin() + std::ptrdiff_t(from), s_->received.end()};
}
std::string EnergySim::raw(std::size_t connection) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->raw.find(connection);
  return it == s_->raw.end() ? std::string() : it->second;
}
std::size_t EnergySim::connections_accepted() const {
  std::lock_guard lk(s_->mu);
  return s_->accepted;
}
std::size_t EnergySim::open_connections() const {
  std::lock_guard lk(s_->mu);
  return s_->open;
}
bool EnergySim::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  // n is a total since the simulator was created, not a number of new requests, so the call
  // returns at once if that many are already in. On time-out it returns false.
  return s_->cv.wait_for(lk, timeout, [&] { return s_->received.size() >= n; });
}
bool EnergySim::wait_for_connections(std::size_t accepted,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->accepted >= accepted; });
}

}  // namespace testbed
