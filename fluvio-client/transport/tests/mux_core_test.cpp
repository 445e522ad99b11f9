// The multiplexer's core driven with byte frames alone: routing by
// correlation id, what an ending does to every waiter, and the sweep that
// ends the connection after each step of an exchange and of a stream.
#include "mux_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport_test {
namespace {

using namespace fluvio::transport;
using namespace fluvio::transport::detail;
using Outcome = SerialOutcome::Kind;

struct Serial : SerialWaiter {
  int wakes = 0;
  void ended() override { ++wakes; }
};

Bytes frame(std::int32_t id, const std::string& body) {
  std::vector<std::uint8_t> f{std::uint8_t(std::uint32_t(id) >> 24),
                              std::uint8_t(std::uint32_t(id) >> 16),
                              std::uint8_t(std::uint32_t(id) >> 8), std::uint8_t(id)};
  f.insert(f.end(), body.begin(), body.end());
  return Bytes::from_vector(std::move(f));
}

// What the dispatcher does with a frame: split, route, queue into a stream.
// "short" for a frame too short for its id; a full stream is "full".
std::string deliver(MuxCore& core, const Bytes& f) {
  auto in = split_frame(f);
  if (!in) return "short";
  Routed r = core.route(in->correlation_id, in->body);
  switch (r.kind) {
    case Routed::Kind::NoEntry: return "no entry";
    case Routed::Kind::Serial: return "serial";
    case Routed::Kind::ClosedStream: return "closed stream";
    case Routed::Kind::Stream: break;
  }
  std::optional<FetchCharge> charge;
  return r.stream->try_push(in->body, charge) == StreamBuffer::Push::Ok ? "stream" : "full";
}

std::string text(const Bytes& b) { return std::string(b.as_text()); }

// Everything a stream's reader can take now, up to its first Empty or End.
std::vector<std::string> drain(StreamBuffer& q) {
  std::vector<std::string> out;
  for (;;) {
    StreamItem item = q.try_pop();
    switch (item.kind) {
      case StreamItem::Kind::Body: out.push_back(text(item.body)); continue;
      case StreamItem::Kind::Closed: out.push_back("closed"); continue;
      case StreamItem::Kind::Empty: out.push_back("empty"); return out;
      case StreamItem::Kind::End: out.push_back("end"); return out;
    }
  }
}

TEST(MuxCore, RoutesEachFrameToTheWaiterOfItsId) {
  MuxCore core;
  Serial a, b;
  auto s = std::make_shared<StreamBuffer>(2);
  core.register_serial(1, a);
  core.register_serial(2, b);
  ASSERT_TRUE(core.register_stream(3, s));
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {frame(2, "to b"), "serial"},    {frame(3, "s1"), "stream"},
      {frame(9, "stray"), "no entry"}, {Bytes::copy_from(std::string_view("\0\0\1", 3)), "short"},
      {frame(1, "to a"), "serial"},    {frame(3, "s2"), "stream"},
      {frame(3, "s3"), "full"},  // no room: the I/O layer waits for it
  };
  for (const auto& [f, expected] : cases) EXPECT_EQ(deliver(core, f), expected);
  EXPECT_EQ(a.state(), SerialState::Replied);
  auto ra = core.finish(1, a);
  auto rb = core.finish(2, b);
  EXPECT_EQ(ra.kind, Outcome::Replied);
  EXPECT_EQ(text(ra.body), "to a");
  EXPECT_EQ(text(rb.body), "to b");
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"s1", "s2", "empty"}));
  EXPECT_EQ(core.waiter_count(), 1u);  // finished requests leave; the stream stays
  // A reply after its request has finished finds no entry.
  EXPECT_EQ(deliver(core, frame(1, "late")), "no entry");
  EXPECT_FALSE(core.is_stale());
}

TEST(MuxCore, FirstEndingWinsButALaterReplyReplacesAnUntakenOne) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // "reply:<body>", "timeout"
    Outcome outcome;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"reply", {"reply:r1"}, Outcome::Replied, "r1"},
      {"second reply replaces", {"reply:r1", "reply:r2"}, Outcome::Replied, "r2"},
      {"reply then timer", {"reply:r1", "timeout"}, Outcome::Replied, "r1"},
      {"timer then reply", {"timeout", "reply:r1"}, Outcome::TimedOut, ""},
      {"timer", {"timeout"}, Outcome::TimedOut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxCore core;
    Serial w;
    core.register_serial(7, w);
    core.written(w);
    core.waiting(w);
    for (const auto& e : c.events) {
      if (e == "timeout")
        core.time_out(w);
      else
        EXPECT_EQ(deliver(core, frame(7, e.substr(6))), "serial");  // dropped once timed out
    }
    EXPECT_GE(w.wakes, 1);
    auto out = core.finish(7, w);
    EXPECT_EQ(out.kind, c.outcome);
    EXPECT_EQ(text(out.body), c.body);
    // Only the time-out makes the connection stale.
    EXPECT_EQ(core.is_stale(), c.outcome == Outcome::TimedOut);
    EXPECT_EQ(core.waiter_count(), 0u);
  }
}

TEST(MuxCore, ARequestRemovesOnlyItsOwnEntry) {
  MuxCore core;
  Serial old_one, new_one;
  core.register_serial(5, old_one);
  core.register_serial(5, new_one);  // the id came round again
  core.abandon(5, old_one);
  EXPECT_EQ(core.waiter_count(), 1u);
  EXPECT_EQ(deliver(core, frame(5, "x")), "serial");
  EXPECT_EQ(old_one.wakes, 0);  // replaced entries are not told
  EXPECT_EQ(text(core.finish(5, new_one).body), "x");
  EXPECT_EQ(core.waiter_count(), 0u);
}

TEST(MuxCore, ReleasedStreamsDropTheirResponsesAndArePurgedAtTheNextOpen) {
  MuxCore core;
  Serial w;
  auto gone = std::make_shared<StreamBuffer>(10);
  core.register_serial(1, w);
  ASSERT_TRUE(core.register_stream(2, gone));
  ASSERT_EQ(deliver(core, frame(2, "queued")), "stream");
  gone->close_and_drop();  // its reader let it go
  EXPECT_EQ(drain(*gone), (std::vector<std::string>{"end"}));
  EXPECT_EQ(deliver(core, frame(2, "late")), "closed stream");
  EXPECT_EQ(core.waiter_count(), 2u);
  ASSERT_TRUE(core.register_stream(3, std::make_shared<StreamBuffer>(10)));
  EXPECT_EQ(core.waiter_count(), 2u);  // the serial entry and the new stream
  EXPECT_EQ(deliver(core, frame(2, "later")), "no entry");
}

// The two ways a connection ends: its read side ends (the close; the last
// handle may go later), or its last handle goes while the dispatcher runs
// (the terminate).
enum class Ending { Close, CloseThenRelease, Terminate };
constexpr Ending kEndings[] = {Ending::Close, Ending::CloseThenRelease, Ending::Terminate};

const char* name(Ending e) {
  switch (e) {
    case Ending::Close: return "close";
    case Ending::CloseThenRelease: return "close, then release";
    case Ending::Terminate: return "terminate";
  }
  return "?";
}

void end_connection(MuxCore& core, Ending e) {
  if (e == Ending::Terminate) {
    EXPECT_TRUE(core.released());  // the dispatcher runs: it must be woken
    core.dispatcher_terminated();
    return;
  }
  core.closed();
  if (e == Ending::CloseThenRelease) {
    EXPECT_FALSE(core.released());
  }
  // A stream cannot be opened on an ended connection: nothing would reach it.
  EXPECT_FALSE(core.register_stream(99, std::make_shared<StreamBuffer>(1)));
}

TEST(MuxCore, EndingTheConnectionAfterEachStepOfAnExchange) {
  // The steps of one exchange, in order; the connection ends after `steps`
  // of them.
  enum Step { Register, Write, Wait, Reply, Finish, kSteps };
  struct Expect {
    SerialState state;  // once the connection has ended
    Outcome outcome;    // what the exchange hands over
  };
  const Expect replied{SerialState::Replied, Outcome::Replied};
  const Expect closed{SerialState::Closed, Outcome::Closed};
  // After every step but the last the exchange ends with the connection,
  // an untaken reply included; a finished one keeps its reply.
  const Expect expected[kSteps + 1] = {closed, closed, closed, closed, closed, replied};
  for (Ending e : kEndings) {
    for (int steps = 1; steps <= kSteps; ++steps) {
      SCOPED_TRACE(std::string(name(e)) + " after step " + std::to_string(steps));
      MuxCore core;
      Serial w;
      std::optional<SerialOutcome> out;
      for (int step = 0; step < steps; ++step) {
        switch (step) {
          case Register: core.register_serial(1, w); break;
          case Write: core.written(w); break;
          case Wait: core.waiting(w); break;
          case Reply: EXPECT_EQ(deliver(core, frame(1, "reply")), "serial"); break;
          case Finish: out = core.finish(1, w); break;
        }
      }
      const int wakes_before = w.wakes;
      end_connection(core, e);
      EXPECT_EQ(w.state(), expected[steps].state);
      if (!out) {
        EXPECT_GT(w.wakes, wakes_before);  // told at once, not at its time-out
        out = core.finish(1, w);
      }
      EXPECT_EQ(out->kind, expected[steps].outcome);
      // Entries stay after an ending; only their own request removes them.
      EXPECT_EQ(core.waiter_count(), 0u);
      EXPECT_EQ(core.is_stale(), e != Ending::Terminate);
      // A time-out that fires afterwards changes nothing.
      core.time_out(w);
      EXPECT_EQ(w.state(), expected[steps].state);
    }
  }
}

TEST(MuxCore, EndingTheConnectionAfterTheTimeOutKeepsTheTimeOut) {
  for (Ending e : kEndings) {
    SCOPED_TRACE(name(e));
    MuxCore core;
    Serial w;
    core.register_serial(1, w);
    core.written(w);
    core.waiting(w);
    core.time_out(w);
    end_connection(core, e);
    EXPECT_EQ(core.finish(1, w).kind, Outcome::TimedOut);
    EXPECT_TRUE(core.is_stale());
  }
}

TEST(MuxCore, EndingTheConnectionAfterEachStepOfAStream) {
  // The steps of one stream: registered, two responses queued, one read,
  // released by its reader.
  enum Step { Register, Queue, Read, Release, kSteps };
  for (Ending e : kEndings) {
    for (int steps = 1; steps <= kSteps; ++steps) {
      SCOPED_TRACE(std::string(name(e)) + " after step " + std::to_string(steps));
      MuxCore core;
      auto q = std::make_shared<StreamBuffer>(10);
      for (int step = 0; step < steps; ++step) {
        switch (step) {
          case Register: ASSERT_TRUE(core.register_stream(1, q)); break;
          case Queue:
            EXPECT_EQ(deliver(core, frame(1, "a")), "stream");
            EXPECT_EQ(deliver(core, frame(1, "b")), "stream");
            break;
          case Read: EXPECT_EQ(text(q->try_pop().body), "a"); break;
          case Release: q->close_and_drop(); break;
        }
      }
      end_connection(core, e);
      std::vector<std::string> queued;
      if (steps == Queue + 1) queued = {"a", "b"};
      if (steps == Read + 1) queued = {"b"};
      std::vector<std::string> expected = queued;
      if (steps == kSteps) {
        expected = {"end"};  // released: nothing more, whatever the ending
      } else if (e == Ending::Terminate || e == Ending::CloseThenRelease) {
        // After a close the marker comes first, then the end at the release.
        if (e == Ending::CloseThenRelease) expected.push_back("closed");
        expected.push_back("end");
      } else {
        // The close marker; then nothing until the last handle goes.
        expected.push_back("closed");
        expected.push_back("empty");
      }
      EXPECT_EQ(drain(*q), expected);
      if (e == Ending::Close) {
        EXPECT_FALSE(core.released());  // the dispatcher has ended: the stream ends here
        EXPECT_EQ(drain(*q), (std::vector<std::string>{"end"}));
      }
      EXPECT_EQ(core.waiter_count(), 1u);  // the entry stays until a purge
    }
  }
}

TEST(MuxCore, ACloseMarkerNeedsNoRoom) {
  MuxCore core;
  auto q = std::make_shared<StreamBuffer>(1);
  ASSERT_TRUE(core.register_stream(1, q));
  EXPECT_EQ(deliver(core, frame(1, "only")), "stream");
  EXPECT_EQ(deliver(core, frame(1, "more")), "full");
  core.closed();
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"only", "closed", "empty"}));
}

}  // namespace
}  // namespace transport_test
