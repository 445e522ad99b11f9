// The multiplexer's core driven with frames and clock values alone: routing
// by correlation id, the deadlines, and the sweep that ends a request or a
// stream in every way after each step of its life, checking what its
// one-shot receives.
#include "mux_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport_test {
namespace {

using namespace std::chrono_literals;
using namespace fluvio::transport;
using namespace fluvio::transport::detail;
using Clock = MuxCore::Clock;

struct Shot : OneShot {
  int deliveries = 0;
  void delivered() override { ++deliveries; }
};

const char* kind_name(Outcome::Kind k) {
  switch (k) {
    case Outcome::Kind::Replied: return "replied";
    case Outcome::Kind::Written: return "written";
    case Outcome::Kind::Closed: return "closed";
    case Outcome::Kind::TimedOut: return "timed out";
    case Outcome::Kind::WriteFailed: return "write failed";
    case Outcome::Kind::Abandoned: return "abandoned";
  }
  return "?";
}

// What a shot holds: "" while nothing is delivered, else the kind, with the
// body of a reply and the text of a write's error.
std::string got(Shot& s) {
  if (!s.ready()) return "";
  Outcome o = s.take();
  std::string r = kind_name(o.kind);
  if (o.kind == Outcome::Kind::Replied) r += ":" + std::string(o.body.as_text());
  if (o.error) r += ":" + o.error->display();
  return r;
}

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

// Everything a stream's reader can take now, up to its first Empty or End.
std::vector<std::string> drain(StreamBuffer& q) {
  std::vector<std::string> out;
  for (;;) {
    StreamItem item = q.try_pop();
    switch (item.kind) {
      case StreamItem::Kind::Body: out.emplace_back(item.body.as_text()); continue;
      case StreamItem::Kind::Closed: out.emplace_back("closed"); continue;
      case StreamItem::Kind::Empty: out.emplace_back("empty"); return out;
      case StreamItem::Kind::End: out.emplace_back("end"); return out;
    }
  }
}

const platform::IoError kBroken = platform::IoError::custom(platform::IoKind::BrokenPipe, "gone");
const std::string kBrokenText = "write failed:" + kBroken.display();

TEST(MuxCore, RoutesEachFrameToTheEntryOfItsId) {
  MuxCore core;
  const auto t = Clock::now();
  auto a = std::make_shared<Shot>(), b = std::make_shared<Shot>(), s = std::make_shared<Shot>();
  auto q = std::make_shared<StreamBuffer>(2);
  ASSERT_TRUE(core.submit(1, a));
  ASSERT_TRUE(core.submit(2, b));
  ASSERT_TRUE(core.submit(3, s, q));
  for (auto [id, shot] : {std::pair{1, a}, {2, b}, {3, s}}) core.written(id, *shot, t, 10s);
  EXPECT_EQ(got(*s), "written");
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {frame(2, "to b"), "serial"},    {frame(3, "s1"), "stream"},
      {frame(9, "stray"), "no entry"}, {Bytes::copy_from(std::string_view("\0\0\1", 3)), "short"},
      {frame(1, "to a"), "serial"},    {frame(3, "s2"), "stream"},
      {frame(3, "s3"), "full"},        // no room: the I/O layer waits for it
      {frame(1, "late"), "no entry"},  // its request has ended
  };
  for (const auto& [f, expected] : cases) EXPECT_EQ(deliver(core, f), expected);
  EXPECT_EQ(got(*a), "replied:to a");
  EXPECT_EQ(got(*b), "replied:to b");
  EXPECT_EQ(a->deliveries + b->deliveries + s->deliveries, 3);
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"s1", "s2", "empty"}));
  EXPECT_EQ(core.waiter_count(), 1u);  // ended requests leave; the stream stays
  EXPECT_EQ(core.next_deadline(), std::nullopt);
  EXPECT_FALSE(core.is_stale());
}

// Every way a request or a stream can end.
// GiveUp is the caller's half of Abandon alone: the abandon the strand is
// posted has not come yet.
enum class Ending {
  Reply,
  Close,
  CloseThenRelease,
  Terminate,
  TimeOut,
  WriteFailed,
  Abandon,
  GiveUp
};
constexpr Ending kEndings[] = {Ending::Reply,     Ending::Close,   Ending::CloseThenRelease,
                               Ending::Terminate, Ending::TimeOut, Ending::WriteFailed,
                               Ending::Abandon,   Ending::GiveUp};
const char* name(Ending e) {
  switch (e) {
    case Ending::Reply: return "reply";
    case Ending::Close: return "close";
    case Ending::CloseThenRelease: return "close, then release";
    case Ending::Terminate: return "terminate";
    case Ending::TimeOut: return "time-out";
    case Ending::WriteFailed: return "failed write";
    case Ending::Abandon: return "abandon";
    case Ending::GiveUp: return "give up";
  }
  return "?";
}

constexpr auto kWait = 5s;

// `first`: the connection has not ended before (what released() says is
// checked only then).
void apply(MuxCore& core, Ending e, std::int32_t id, OneShot& shot, Clock::time_point now,
           bool first = true) {
  switch (e) {
    case Ending::Reply: deliver(core, frame(id, "end")); break;
    case Ending::Close: core.closed(); break;
    case Ending::CloseThenRelease:
      core.closed();
      EXPECT_TRUE(!core.released() || !first);  // the dispatcher has ended: nothing to wake
      break;
    case Ending::Terminate:
      EXPECT_TRUE(core.released() || !first);  // the dispatcher runs: it must be woken
      core.terminated();
      break;
    case Ending::TimeOut: core.expire(now); break;
    case Ending::WriteFailed: core.write_failed(id, shot, kBroken); break;
    case Ending::Abandon:
      core.give_up(shot);
      core.abandon(id, shot);
      break;
    case Ending::GiveUp: core.give_up(shot); break;
  }
}

// The read side's end and a failed write make a connection stale whatever
// the request held; a time-out only when it is what ended the request.
bool makes_stale(Ending e) {
  return e == Ending::Close || e == Ending::CloseThenRelease || e == Ending::WriteFailed;
}

TEST(MuxCore, EveryEndingOfAnExchangeAfterEveryStep) {
  // Where the request stands when the ending comes: its frame still going
  // out (with no reply, or with replies a hostile peer sent early), or out.
  struct Row {
    const char* name;
    std::vector<std::string> early;  // replies routed before the write
    bool written;                    // the write reported before the ending
    // Per ending (in kEndings' order): what the shot has right after it,
    // and once the write has reported and a whole wait has run out. A
    // caller that gave up is told nothing.
    std::string now[8];
    std::string last[8];
  };
  const std::string replied = "replied:end", closed = "closed", timed_out = "timed out";
  const std::vector<Row> rows = {
      // Before the write nothing but its failure and the caller's giving
      // up ends a request; a time-out has not started.
      {"queued",
       {},
       false,
       {"", "", "", "", "", kBrokenText, "", ""},
       {replied, closed, closed, closed, timed_out, kBrokenText, "", ""}},
      {"replied early",
       {"r1"},
       false,
       {"", "", "", "", "", kBrokenText, "", ""},
       {replied, closed, closed, closed, "replied:r1", kBrokenText, "", ""}},
      {"replied early twice",
       {"r1", "r2"},
       false,
       {"", "", "", "", "", kBrokenText, "", ""},
       {replied, closed, closed, closed, "replied:r2", kBrokenText, "", ""}},
      // Once written, the first ending is delivered at once.
      {"written",
       {},
       true,
       {replied, closed, closed, closed, timed_out, "", "", ""},
       {replied, closed, closed, closed, timed_out, "", "", ""}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(kEndings); ++i) {
      const Ending e = kEndings[i];
      if (row.written && e == Ending::WriteFailed) continue;  // a write reports once
      SCOPED_TRACE(std::string(row.name) + ", then " + name(e));
      const auto t = Clock::now();
      MuxCore core;
      auto shot = std::make_shared<Shot>();
      ASSERT_TRUE(core.submit(1, shot));
      for (const auto& r : row.early) EXPECT_EQ(deliver(core, frame(1, r)), "serial");
      if (row.written) core.written(1, *shot, t, kWait);
      apply(core, e, 1, *shot, t + kWait);
      EXPECT_EQ(shot->deliveries, row.now[i].empty() ? 0 : 1);
      // A caller that gave up no longer counts as waiting, at once.
      if (e == Ending::Abandon || e == Ending::GiveUp) {
        EXPECT_EQ(core.waiter_count(), 0u);
      }
      std::string now = got(*shot);
      EXPECT_EQ(now, row.now[i]);
      // Then the write reports, and a whole wait runs out after it.
      const auto t2 = t + 2 * kWait;
      if (!row.written && e != Ending::WriteFailed) core.written(1, *shot, t2, kWait);
      core.expire(t2 + kWait - 1ns);
      if (now.empty() && shot->ready()) now = got(*shot);
      core.expire(t2 + kWait);
      if (now.empty()) now = got(*shot);
      EXPECT_EQ(now, row.last[i]);
      EXPECT_EQ(shot->deliveries, now.empty() ? 0 : 1);
      EXPECT_EQ(core.is_stale(), makes_stale(e) || now == timed_out);
      // Nothing after the first ending reaches the shot, and no entry is left.
      for (Ending later : kEndings) apply(core, later, 1, *shot, t2 + 10 * kWait, false);
      EXPECT_EQ(shot->deliveries, now.empty() ? 0 : 1);
      EXPECT_EQ(core.waiter_count(), 0u);
      EXPECT_EQ(core.next_deadline(), std::nullopt);
    }
  }
}

TEST(MuxCore, EveryEndingOfAStreamAfterEveryStep) {
  // The steps of one stream: its frame goes out, two responses are queued,
  // one is read, its reader lets it go.
  enum Step { Written, Queue, Read, Release, kSteps };
  for (Ending e : kEndings) {
    // A stream has no reply or time-out; only an opening can be given up.
    if (e == Ending::Reply || e == Ending::TimeOut || e == Ending::GiveUp) continue;
    for (int steps = 0; steps <= kSteps; ++steps) {
      if (steps > Written && (e == Ending::WriteFailed || e == Ending::Abandon)) continue;
      SCOPED_TRACE(std::string(name(e)) + " after " + std::to_string(steps) + " steps");
      const auto t = Clock::now();
      MuxCore core;
      auto shot = std::make_shared<Shot>();
      auto q = std::make_shared<StreamBuffer>(10);
      ASSERT_TRUE(core.submit(1, shot, q));
      for (int step = 0; step < steps; ++step) {
        switch (step) {
          case Written: core.written(1, *shot, t, kWait); break;
          case Queue:
            EXPECT_EQ(deliver(core, frame(1, "a")), "stream");
            EXPECT_EQ(deliver(core, frame(1, "b")), "stream");
            break;
          case Read: EXPECT_EQ(std::string(q->try_pop().body.as_text()), "a"); break;
          case Release: q->close_and_drop(); break;
        }
      }
      apply(core, e, 1, *shot, t);
      if (steps == 0 && e != Ending::WriteFailed && e != Ending::Abandon)
        core.written(1, *shot, t, kWait);
      std::vector<std::string> expected;
      if (steps == Queue + 1) expected = {"a", "b"};
      if (steps == Read + 1) expected = {"b"};
      if (e == Ending::WriteFailed || e == Ending::Abandon) {
        EXPECT_EQ(got(*shot), e == Ending::Abandon ? "" : kBrokenText);
        expected.push_back("end");  // never opened: nothing more reaches it
      } else {
        EXPECT_EQ(got(*shot), "written");
        if (steps == kSteps) {
          expected = {"end"};  // released: nothing more, whatever the ending
        } else {
          // After a close the marker comes first, then the end at the release.
          if (e != Ending::Terminate) expected.push_back("closed");
          expected.push_back(e == Ending::Close ? "empty" : "end");
        }
      }
      EXPECT_EQ(shot->deliveries, e == Ending::Abandon ? 0 : 1);
      EXPECT_EQ(drain(*q), expected);
      if (e == Ending::Close) {
        EXPECT_FALSE(core.released());  // the dispatcher has ended: the stream ends here
        EXPECT_EQ(drain(*q), (std::vector<std::string>{"end"}));
      }
      const bool opened = e != Ending::WriteFailed && e != Ending::Abandon;
      EXPECT_EQ(core.waiter_count(), opened ? 1u : 0u);  // an open one stays until a purge
      EXPECT_EQ(core.is_stale(), makes_stale(e));
    }
  }
}

// The deadline list behind the connection's one timer: soonest first
// whatever the order of the writes, and what is left after each expiry.
TEST(MuxCore, DeadlinesEndSoonestFirst) {
  const auto t = Clock::now();
  MuxCore core;
  std::vector<std::shared_ptr<Shot>> shots;
  const std::vector<std::pair<std::int32_t, Clock::duration>> writes = {
      {3, 3s}, {1, 1s}, {2, 2s}, {4, 0s}};
  for (const auto& [id, wait] : writes) {
    shots.push_back(std::make_shared<Shot>());
    ASSERT_TRUE(core.submit(id, shots.back()));
    core.written(id, *shots.back(), t, wait);
  }
  auto unlimited = std::make_shared<Shot>();
  ASSERT_TRUE(core.submit(5, unlimited));
  core.written(5, *unlimited, t, std::nullopt);  // waits for ever
  EXPECT_EQ(deliver(core, frame(4, "in time")), "serial");
  EXPECT_EQ(got(*shots[3]), "replied:in time");
  EXPECT_EQ(core.next_deadline(), t + 1s);
  core.give_up(*shots[2]);
  core.abandon(2, *shots[2]);
  core.expire(t + 2s);
  EXPECT_EQ(got(*shots[1]), "timed out");
  EXPECT_FALSE(shots[2]->ready());
  EXPECT_EQ(core.next_deadline(), t + 3s);
  core.expire(t + 3s - 1ns);
  EXPECT_FALSE(shots[0]->ready());
  core.expire(t + 3s);
  EXPECT_EQ(got(*shots[0]), "timed out");
  EXPECT_EQ(core.next_deadline(), std::nullopt);
  EXPECT_EQ(core.waiter_count(), 1u);  // the one without a time-out
  EXPECT_TRUE(core.is_stale());
}

// While the connection is not read its answers cannot be: no time-out
// runs then, and each goes on from where it stood; one written during the
// pause starts its whole wait when reading resumes.
TEST(MuxCore, APauseStopsEveryClockAndResumeMovesThemOn) {
  const auto t = Clock::now();
  MuxCore core;
  auto a = std::make_shared<Shot>(), b = std::make_shared<Shot>();
  ASSERT_TRUE(core.submit(1, a));
  ASSERT_TRUE(core.submit(2, b));
  core.written(1, *a, t, 2s);
  core.pause(t + 1s);
  core.written(2, *b, t + 5s, 2s);
  EXPECT_EQ(core.next_deadline(), std::nullopt);  // no timer while paused
  core.expire(t + 10s);
  EXPECT_FALSE(a->ready());
  core.pause(t + 10s);  // a second pause does not move the start
  core.resume(t + 11s);
  EXPECT_EQ(core.next_deadline(), t + 12s);  // a had 1 s left
  core.expire(t + 12s);
  EXPECT_EQ(got(*a), "timed out");
  EXPECT_FALSE(b->ready());
  EXPECT_EQ(core.next_deadline(), t + 13s);
  core.expire(t + 13s);
  EXPECT_EQ(got(*b), "timed out");
}

TEST(MuxCore, ARequestEndsOnlyItsOwnEntry) {
  const auto t = Clock::now();
  MuxCore core;
  auto old_one = std::make_shared<Shot>(), new_one = std::make_shared<Shot>();
  ASSERT_TRUE(core.submit(5, old_one));
  core.written(5, *old_one, t, kWait);
  // The ids came round: the old request could no longer tell its reply
  // from the new one's.
  ASSERT_TRUE(core.submit(5, new_one));
  EXPECT_EQ(got(*old_one), "closed");
  core.abandon(5, *old_one);
  core.written(5, *old_one, t, kWait);
  core.write_failed(5, *old_one, kBroken);
  EXPECT_EQ(core.waiter_count(), 1u);
  EXPECT_FALSE(new_one->ready());
  core.written(5, *new_one, t, kWait);
  EXPECT_EQ(deliver(core, frame(5, "x")), "serial");
  EXPECT_EQ(got(*new_one), "replied:x");
  EXPECT_EQ(old_one->deliveries, 1);
  EXPECT_EQ(core.waiter_count(), 0u);
}

TEST(MuxCore, AGivenUpRequestIsNobodysBeforeAndAfterItsSubmit) {
  MuxCore core;
  auto serial = std::make_shared<Shot>(), stream = std::make_shared<Shot>();
  core.give_up(*serial);
  core.give_up(*stream);
  EXPECT_TRUE(core.submit(1, serial));  // its frame still goes out whole
  EXPECT_FALSE(core.submit(2, stream, std::make_shared<StreamBuffer>(1)));
  core.written(1, *serial, Clock::now(), kWait);
  EXPECT_EQ(serial->deliveries + stream->deliveries, 0);
  // Given up once in the table, the entry is nobody's before the abandon
  // reaches the strand: its reply finds no entry.
  auto late = std::make_shared<Shot>();
  ASSERT_TRUE(core.submit(3, late));
  core.written(3, *late, Clock::now(), kWait);
  EXPECT_EQ(core.waiter_count(), 1u);
  core.give_up(*late);
  EXPECT_EQ(core.waiter_count(), 0u);
  EXPECT_EQ(deliver(core, frame(3, "reply")), "no entry");
  EXPECT_EQ(late->deliveries, 0);
  EXPECT_EQ(core.waiter_count(), 0u);
  EXPECT_EQ(deliver(core, frame(1, "reply")), "no entry");
}

TEST(MuxCore, AStreamCannotOpenOnceTheReadSideHasEnded) {
  for (Ending e : {Ending::Close, Ending::Terminate}) {
    SCOPED_TRACE(name(e));
    MuxCore core;
    auto shot = std::make_shared<Shot>();
    apply(core, e, 0, *shot, Clock::now());
    auto q = std::make_shared<StreamBuffer>(1);
    EXPECT_FALSE(core.submit(1, shot, q));  // its frame is not sent
    EXPECT_EQ(got(*shot), "closed");
    EXPECT_EQ(core.waiter_count(), 0u);
    // A serial request is still sent, and waits for its time-out.
    auto serial = std::make_shared<Shot>();
    EXPECT_TRUE(core.submit(2, serial));
  }
}

TEST(MuxCore, ReleasedStreamsDropTheirResponsesAndArePurgedAtTheNextOpen) {
  const auto t = Clock::now();
  MuxCore core;
  auto serial = std::make_shared<Shot>(), s1 = std::make_shared<Shot>(),
       s2 = std::make_shared<Shot>();
  auto gone = std::make_shared<StreamBuffer>(10);
  ASSERT_TRUE(core.submit(1, serial));
  ASSERT_TRUE(core.submit(2, s1, gone));
  core.written(2, *s1, t, kWait);
  ASSERT_EQ(deliver(core, frame(2, "queued")), "stream");
  gone->close_and_drop();  // its reader let it go
  EXPECT_EQ(drain(*gone), (std::vector<std::string>{"end"}));
  EXPECT_EQ(deliver(core, frame(2, "late")), "closed stream");
  EXPECT_EQ(core.waiter_count(), 2u);
  ASSERT_TRUE(core.submit(3, s2, std::make_shared<StreamBuffer>(10)));
  EXPECT_EQ(core.waiter_count(), 2u);  // the serial entry and the new stream
  EXPECT_EQ(deliver(core, frame(2, "later")), "no entry");
}

TEST(MuxCore, ACloseMarkerNeedsNoRoom) {
  MuxCore core;
  auto shot = std::make_shared<Shot>();
  auto q = std::make_shared<StreamBuffer>(1);
  ASSERT_TRUE(core.submit(1, shot, q));
  core.written(1, *shot, Clock::now(), kWait);
  EXPECT_EQ(deliver(core, frame(1, "only")), "stream");
  EXPECT_EQ(deliver(core, frame(1, "more")), "full");
  core.closed();
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"only", "closed", "empty"}));
}

}  // namespace
}  // namespace transport_test
