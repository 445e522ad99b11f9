// The protocol side of a multiplexed connection, without sockets, tasks,
// timers or locks: the table of serial requests and streams keyed by
// correlation id, each entry with its state, its deadline and the one-shot
// its caller awaits. The Asio layer (multiplexer.cpp) drives it on the
// connection's strand with frames and clock values: the writer submits an
// entry and reports its write, the dispatcher routes every frame and ends
// the connection, the timer expires deadlines. Tests drive it the same way.
//
//   MuxCore core;
//   auto shot = std::make_shared<Shot>();    // a OneShot whose delivered() wakes a task
//   core.submit(7, shot);                    // Queued
//   core.written(7, *shot, now, wait);       // Written: its deadline runs
//   core.route(7, body);                     // Replied: the shot has the body
//
// Every ending delivers once to the entry's one-shot (unless its caller has
// given up) and removes the entry in the same step. The lives of a serial request and of a stream,
// and why, are in the folder's README.
//
// Threads: MuxCore is the strand's alone, except the members documented as
// callable from any thread (the flags, the counts, the correlation ids),
// which are atomics. A one-shot is filled on the strand and read by its
// caller once ready() says so. A stream queue's content has its own lock,
// since its reader runs anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/fetch_charge.hpp"
#include "fluvio/transport/stream_item.hpp"
#include "platform/io_error.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::transport::detail {

// How an entry ended, as its one-shot receives it.
struct Outcome {
  enum class Kind {
    Replied,      // serial: the reply, in `body`
    Written,      // stream: its request is on the wire
    Closed,       // the connection ended first (or a stream could not open)
    TimedOut,     // serial: no reply within its wait of reading
    WriteFailed,  // the frame did not go out whole: `error`
    Abandoned,    // its caller gave up the wait
  } kind;
  Bytes body;
  std::optional<platform::IoError> error;
};

// Where one request learns its outcome: delivered once on the strand, taken
// by its caller after ready(). A caller that stops waiting gives it up
// (MuxCore::give_up) from its own thread; from then on nothing is delivered
// to it, and its entry no longer counts as waiting. The Asio layer derives
// from it to wake the caller.
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  virtual ~OneShot() = default;

  bool ready() const { return phase_.load(std::memory_order_acquire) == kDone; }
  // Only once ready().
  Outcome take() { return std::move(out_); }

 protected:
  // The outcome is there (called on the strand, after ready() turned true):
  // wake the caller. Must not call back into the core.
  virtual void delivered() {}

 private:
  friend class MuxCore;
  // Fresh (not yet submitted), Registered (in the table), Ending (the
  // strand is ending it: too late to give up), Done, GivenUp. The caller
  // and the strand race only on the first two, by compare-and-swap.
  enum : int { kFresh, kRegistered, kEnding, kDone, kGivenUp };
  // Strand: Fresh to Registered; false when given up first.
  bool enter() {
    int p = kFresh;
    return phase_.compare_exchange_strong(p, kRegistered, std::memory_order_acq_rel);
  }
  // Strand: takes the right to deliver; false when given up first.
  bool claim() {
    int p = phase_.load(std::memory_order_acquire);
    while (p == kFresh || p == kRegistered)
      if (phase_.compare_exchange_weak(p, kEnding, std::memory_order_acq_rel)) return true;
    return false;
  }
  bool given_up() const { return phase_.load(std::memory_order_acquire) == kGivenUp; }
  // Strand, after claim().
  void finish(Outcome o) {
    out_ = std::move(o);
    phase_.store(kDone, std::memory_order_release);
    delivered();
  }
  // Caller: true when the shot was in the table (its entry stops counting).
  bool give_up() {
    int p = kFresh;
    if (phase_.compare_exchange_strong(p, kGivenUp, std::memory_order_acq_rel)) return false;
    return p == kRegistered &&
           phase_.compare_exchange_strong(p, kGivenUp, std::memory_order_acq_rel);
  }

  Outcome out_{Outcome::Kind::Closed, {}, std::nullopt};
  std::atomic<int> phase_{kFresh};
};

// The bounded queue of one response stream. The dispatcher puts bodies in
// (try_push; waiting for room is the I/O layer's business), the stream's
// reader takes them out (try_pop). Closing keeps what is queued; the end
// is seen after it. The I/O layer derives from it to wake its tasks.
class StreamBuffer {
 public:
  explicit StreamBuffer(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  virtual ~StreamBuffer() = default;

  enum class Push { Ok, Full, Closed };
  // Queues the body (and its charge) when there is room. On Full and
  // Closed both stay with the caller.
  Push try_push(Bytes& body, std::optional<FetchCharge>& charge) BRISK_EXCLUDES(m_);
  // The close marker, behind what is queued, without waiting for room.
  void push_marker() BRISK_EXCLUDES(m_);
  void close() BRISK_EXCLUDES(m_);
  // The reader is gone: closed, and what is queued is dropped (charges go
  // back to their budget).
  void close_and_drop() BRISK_EXCLUDES(m_);
  bool is_closed() const BRISK_EXCLUDES(m_);
  // Takes the next item without waiting: Empty, Body, Closed (the marker)
  // or End. A body's charge goes into `*charge` (dropped when null).
  StreamItem try_pop(std::optional<FetchCharge>* charge = nullptr) BRISK_EXCLUDES(m_);
  // True when try_pop would yield something other than Empty.
  bool ready() const BRISK_EXCLUDES(m_);
  std::size_t size() const BRISK_EXCLUDES(m_);

 protected:
  // An item, the marker or the close came: the reader may go on. Called
  // with the queue's lock released.
  virtual void items_changed() {}
  // An item was taken or the queue closed: a waiting pusher may go on
  // (same locks as above).
  virtual void room_changed() {}

 private:
  struct Entry {
    std::optional<Bytes> body;  // none: the close marker
    std::optional<FetchCharge> charge;
  };
  mutable platform::Mutex m_;
  std::deque<Entry> q_ BRISK_GUARDED_BY(m_);
  const std::size_t cap_;
  bool closed_ BRISK_GUARDED_BY(m_) = false;
};

// A response frame split into its correlation id and its body (sharing the
// frame's storage). None: shorter than the id ("can't read i32").
struct IncomingFrame {
  std::int32_t correlation_id;
  Bytes body;
};
std::optional<IncomingFrame> split_frame(const Bytes& frame);

// What route() did with a body.
struct Routed {
  enum class Kind {
    NoEntry,       // nobody waits under the id: dropped
    Serial,        // taken by a serial request
    ClosedStream,  // a stream whose reader is gone: dropped
    Stream,        // an open stream: the caller queues the body into `stream`
  } kind;
  std::shared_ptr<StreamBuffer> stream;  // Stream only
};

class MuxCore {
 public:
  using Clock = std::chrono::steady_clock;

  // Where an entry is in its life. A serial request is Queued until its
  // frame is out, then Written until it ends. Replied and Closed are held
  // only by a request whose frame is still going out (a hostile peer may
  // answer early, the connection may end meanwhile): the write's outcome
  // decides, a failed write winning over both. TimedOut, WriteFailed and
  // Abandoned are endings alone: their entry is gone at once.
  enum class State { Queued, Written, Replied, Closed, TimedOut, WriteFailed, Abandoned };

  MuxCore() = default;
  MuxCore(const MuxCore&) = delete;
  MuxCore& operator=(const MuxCore&) = delete;

  // Any thread. Correlation ids: shared by serial requests and streams,
  // from 1, wrapping after the largest.
  std::int32_t next_correlation_id() { return next_id_.fetch_add(1); }
  void set_next_correlation_id(std::int32_t id) { next_id_.store(id); }
  // Any thread. A time-out, a failed write and the read side's end make
  // the connection stale for good.
  bool is_stale() const { return stale_.load(); }
  void set_stale() { stale_.store(true); }
  // Any thread: the last handle is gone (the dispatcher stops at its next
  // look).
  void set_terminated() { terminated_.store(true); }
  bool is_terminated() const { return terminated_.load(); }
  const std::atomic<bool>& terminated_flag() const { return terminated_; }
  // Any thread: the dispatcher has ended (closed() or terminated()).
  bool has_ended() const { return ended_.load(); }
  // Any thread: entries whose caller still waits, and open streams.
  std::size_t waiter_count() const { return count_.load(); }
  // Any thread: the caller of `shot` stops waiting. Nothing is delivered
  // to it any more; an entry not yet submitted is never registered (its
  // frame still goes out), one in the table stops counting at once and
  // goes at the next abandon() or ending.
  void give_up(OneShot& shot) {
    if (shot.give_up()) --count_;
  }

  // A request handed to the writer, before its frame goes out: a serial
  // one, or a stream's with its queue. An entry under the same id (the ids
  // came round) ends Closed. False when the frame must not be written: a
  // stream on an ended connection (its shot has Closed; nothing would ever
  // reach it, not even the marker) or given up. A serial shot given up is
  // not registered; its frame still goes out. Purges the streams whose
  // reader has gone.
  bool submit(std::int32_t id, std::shared_ptr<OneShot> shot,
              std::shared_ptr<StreamBuffer> stream = nullptr);
  // The frame of `shot` is on the wire at `now`. A serial request waits
  // `wait` of reading for its reply (none: for ever); a stream's shot has
  // Written.
  void written(std::int32_t id, const OneShot& shot, Clock::time_point now,
               std::optional<Clock::duration> wait);
  // Its frame did not go out whole: WriteFailed with `error`, whatever the
  // entry held; the connection is stale.
  void write_failed(std::int32_t id, const OneShot& shot, const platform::IoError& error);
  // Hands the body of a frame to its entry (see Routed).
  Routed route(std::int32_t id, Bytes& body);
  // The read side ended or failed: stale for good; every serial request
  // ends Closed, every stream gets the close marker and stays.
  void closed();
  // The dispatcher saw the release: every serial request ends Closed,
  // every stream queue closes.
  void terminated();
  // On the strand after set_terminated(), or from the releasing thread once
  // nothing runs on the strand any more. True when the dispatcher still
  // runs and must be woken to end; when it has already ended, the streams
  // end here, since nobody else will end them.
  bool released();
  // Every request whose time ran out by `now` ends TimedOut (the connection
  // goes stale, unless its caller had given up). Nothing times out while
  // paused.
  void expire(Clock::time_point now);
  // The connection is not read from `now` (the dispatcher waits for budget
  // room or for room in a stream's queue) until resume(): no time-out
  // counts meanwhile, and a request written meanwhile starts its whole
  // wait at resume().
  void pause(Clock::time_point now);
  void resume(Clock::time_point now);
  // The caller of `shot` gave up: its entry goes, if it is still its.
  void abandon(std::int32_t id, const OneShot& shot);
  // The soonest deadline; none while paused or when nothing waits.
  std::optional<Clock::time_point> next_deadline() const;

 private:
  struct Entry {
    std::int32_t id = 0;
    State state = State::Queued;
    std::shared_ptr<OneShot> shot;
    std::shared_ptr<StreamBuffer> stream;  // a stream's entry
    std::optional<Bytes> held;             // a reply come while Queued
    bool counted = true;                   // in count_ (its caller has not given up)
    // The deadline list, soonest first, through the entries themselves
    // (table nodes do not move).
    Clock::time_point deadline{};
    bool linked = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  using Table = std::unordered_map<std::int32_t, Entry>;

  Entry* find(std::int32_t id, const OneShot& shot);
  // Delivers `out` to the entry's shot, unless given up, and removes the
  // entry. `stale_if_told`: the delivery makes the connection stale.
  void end(Table::iterator it, Outcome out, bool stale_if_told = false);
  // The connection's end for a serial entry: at once when Written, held
  // while its frame goes out. The next entry.
  Table::iterator close_serial(Table::iterator it);
  // The dispatcher's end: every serial request as close_serial(), every
  // stream the close marker (`marker`) or closed.
  void end_all(bool marker);
  void close_streams();
  void link(Entry& e);
  void unlink(Entry& e);

  Table table_;
  // Nodes of ended entries, for the next ones: a steady flow of requests
  // allocates no table nodes.
  static constexpr std::size_t kSpareNodes = 16;
  std::vector<Table::node_type> spare_nodes_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::optional<Clock::time_point> paused_since_;

  std::atomic<std::size_t> count_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> stale_{false};
  std::atomic<std::int32_t> next_id_{1};
};

}  // namespace fluvio::transport::detail
