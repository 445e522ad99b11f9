// The protocol side of a multiplexed connection, without sockets, tasks or
// timers: the table of waiting requests and streams, the routing of each
// response frame by its correlation id, and what a closed connection, a
// time-out and the release of the last handle do to every waiter. The Asio
// layer (multiplexer.cpp) only reads frames into it, writes the frames its
// callers encode, runs the timers and wakes the tasks the core points at;
// tests drive the core with byte frames alone.
//
//   MuxCore core;
//   SomeSerial call;                       // a SerialWaiter whose ended() wakes its task
//   core.register_serial(7, call);         // Registered
//   core.written(call);                    // the frame is on the wire
//   core.waiting(call);                    // the timer runs
//   auto in = split_frame(frame);          // a frame from the socket
//   core.route(in->correlation_id, in->body);  // -> Routed::Serial, call.ended()
//   SerialOutcome out = core.finish(call);     // Replied, with the body
//
// The lives of a serial request and of a stream, and why, are in the
// folder's README.
//
// Threads: every member of MuxCore may be called from any thread. The
// table and `ended` are guarded by the table lock, each serial waiter's
// state and reply by its own lock, each stream queue's content by the
// queue's lock; the order is table, then waiter or queue. No lock is held
// while a caller waits, and none is held across a call into the I/O layer
// other than the wake-ups (SerialWaiter::ended, StreamBuffer's
// notifications), which must only note or post and never call back into
// the core. The dispatcher alone calls route() and the two ending paths
// (closed(), dispatcher_terminated()); the owner of the last handle calls
// released(); a request's own task calls register_*/finish/abandon for
// its waiter, and whoever writes its frame calls written/waiting; the
// timer may call time_out() from any thread. Stale flag and correlation ids are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fluvio/transport/bytes.hpp"
#include "fluvio/transport/fetch_charge.hpp"
#include "fluvio/transport/stream_item.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::transport::detail {

class MuxCore;

// Where a serial request is in its life (see above).
enum class SerialState { Registered, Written, Waiting, Replied, Closed, TimedOut };

const char* state_name(SerialState s);
// Replied, Closed or TimedOut.
bool is_ended(SerialState s);

// The waiter of one serial request. Owned by the request's task, which
// keeps it alive until finish() or abandon() has taken it out of the table.
class SerialWaiter {
 public:
  SerialWaiter() = default;
  SerialWaiter(const SerialWaiter&) = delete;
  SerialWaiter& operator=(const SerialWaiter&) = delete;

  SerialState state() const BRISK_EXCLUDES(m_);

 protected:
  ~SerialWaiter() = default;
  // The request has ended (reply, close or time-out), or a reply replaced
  // the one it had: its task should look. Called with no lock of the
  // waiter held, possibly with the table lock held.
  virtual void ended() = 0;

 private:
  friend class MuxCore;
  // Moves to `to` unless the request has already ended (a reply may still
  // replace a reply). True when it moved.
  bool end_with(SerialState to, std::optional<Bytes> reply) BRISK_EXCLUDES(m_);
  void set_state(SerialState to) BRISK_EXCLUDES(m_);

  mutable platform::Mutex m_;
  SerialState state_ BRISK_GUARDED_BY(m_) = SerialState::Registered;
  std::optional<Bytes> reply_ BRISK_GUARDED_BY(m_);
};

// How a serial request ended, as finish() hands it over.
struct SerialOutcome {
  enum class Kind { Replied, Closed, TimedOut } kind;
  Bytes body;  // Replied only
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
  // with the queue's lock released; the core's table lock may be held.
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
    Serial,        // put into a serial waiter
    ClosedStream,  // a stream whose reader is gone: dropped
    Stream,        // an open stream: the caller queues the body into `stream`
  } kind;
  std::shared_ptr<StreamBuffer> stream;  // Stream only
};

class MuxCore {
 public:
  MuxCore() = default;
  MuxCore(const MuxCore&) = delete;
  MuxCore& operator=(const MuxCore&) = delete;

  // Correlation ids: shared by serial requests and streams, from 1,
  // wrapping after the largest.
  std::int32_t next_correlation_id() { return next_id_.fetch_add(1); }
  void set_next_correlation_id(std::int32_t id) { next_id_.store(id); }

  bool is_stale() const { return stale_.load(); }
  void set_stale() { stale_.store(true); }
  // The last handle is gone (the dispatcher stops at its next look).
  bool is_terminated() const { return terminated_.load(); }
  const std::atomic<bool>& terminated_flag() const { return terminated_; }

  // Serial requests. An entry under the same id is replaced; its owner is
  // not told.
  void register_serial(std::int32_t id, SerialWaiter& w) BRISK_EXCLUDES(table_m_);
  void written(SerialWaiter& w);
  void waiting(SerialWaiter& w);
  // The timer ran out: TimedOut unless the request has already ended.
  void time_out(SerialWaiter& w);
  // Takes the ending and removes the request's own entry. A time-out makes
  // the connection stale. Only once the waiter has ended.
  SerialOutcome finish(std::int32_t id, SerialWaiter& w) BRISK_EXCLUDES(table_m_);
  // Removes the request's own entry without taking an ending.
  void abandon(std::int32_t id, SerialWaiter& w) BRISK_EXCLUDES(table_m_);

  // Streams: purges the entries whose queue is closed, then registers
  // `q` under `id`. False (nothing registered) once the read side has
  // ended: nothing would ever reach the stream, not even the marker.
  bool register_stream(std::int32_t id, std::shared_ptr<StreamBuffer> q) BRISK_EXCLUDES(table_m_);

  // Hands the body of a frame to its waiter (see Routed).
  Routed route(std::int32_t id, Bytes& body) BRISK_EXCLUDES(table_m_);

  // The read side ended or failed: stale for good; every serial waiter
  // ends Closed, every stream gets the marker; the entries stay.
  void closed() BRISK_EXCLUDES(table_m_);
  // The dispatcher saw the release: every serial waiter ends Closed,
  // every stream queue closes.
  void dispatcher_terminated() BRISK_EXCLUDES(table_m_);
  // The last handle is gone. True when the dispatcher is still running
  // and must be woken to end; when it has already ended, the streams end
  // here, since nobody else will end them.
  bool released() BRISK_EXCLUDES(table_m_);

  bool has_ended() const BRISK_EXCLUDES(table_m_);
  std::size_t waiter_count() const BRISK_EXCLUDES(table_m_);

 private:
  using Entry = std::variant<SerialWaiter*, std::shared_ptr<StreamBuffer>>;
  void remove_own_locked(std::int32_t id, const SerialWaiter& w) BRISK_REQUIRES(table_m_);
  void close_all_locked() BRISK_REQUIRES(table_m_);

  using Table = std::unordered_map<std::int32_t, Entry>;
  mutable platform::Mutex table_m_;
  Table table_ BRISK_GUARDED_BY(table_m_);
  // Nodes of finished serial entries, for the next ones: a steady flow of
  // requests allocates no table nodes.
  static constexpr std::size_t kSpareNodes = 16;
  std::vector<Table::node_type> spare_nodes_ BRISK_GUARDED_BY(table_m_);
  // The dispatcher has ended (either path).
  bool ended_ BRISK_GUARDED_BY(table_m_) = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> stale_{false};
  std::atomic<std::int32_t> next_id_{1};
};

}  // namespace fluvio::transport::detail
