// The journal sink: writes every log record to systemd-journald over its
// native datagram protocol. We speak the protocol ourselves rather than use
// sd_journal_send because the daemon must refuse to start when no journal is
// listening, and sd_journal_send silently succeeds on a missing socket.
//
//   auto sink = platform::JournalSink::open();   // fails when no journal listens
//   if (!sink) { ... sink.error().debug() ... }
//   platform::log::set_sink(*sink);
//
// Threads: JournalSink::write() is called from every thread at once (the log
// facade calls it wherever a record is made). A record first tries a send
// without any lock; the others go through send_mu_, which guards the
// stall and drop state (checked by clang's analysis). open() finishes the
// sink before anyone else can reach it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/thread_annotations.hpp"

namespace platform {

// "F" + the field name upper-cased, every character outside A-Z, 0-9 and "_"
// turned into "_": journald silently drops entries' fields with other names,
// so a field `topic` is written as FTOPIC and `spu.id` as FSPU_ID.
std::string journal_field_name(std::string_view name);

// Appends one field in the native protocol to `out`: KEY=value\n, or, for a
// value holding a line feed, KEY\n + little-endian u64 length + bytes + \n, so
// that outside text inside a value can never start a field of its own.
void append_journal_field(std::string& out, std::string_view key, std::string_view value);

// The whole datagram for one record: PRIORITY, SYSLOG_IDENTIFIER, TARGET,
// CODE_FILE, CODE_LINE, MESSAGE, then the record's fields under their F names,
// then the fields of its spans that it carries and FSPAN (the span path).
void encode_journal_record(std::string& out, const log::Record& record,
                           std::string_view identifier);

// The file name of the running executable (from /proc/self/exe), invalid
// UTF-8 replaced by U+FFFD; empty when the path cannot be determined.
std::string executable_file_name();

class JournalSink : public log::Sink {
 public:
  static constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";
  // How long one record may wait for room in the journal's queue before it
  // is dropped. The queue (512 datagrams on a booted system) fills under a
  // burst of records, and journald then frees a place within a millisecond
  // or so, or some tens of milliseconds while it rotates a file or waits
  // for a busy CPU: with a real journald, 100,000 records sent as fast as
  // it takes them (some 20,000 a second, with the machine's 8 cores at a
  // load of 30) waited at most 54 ms for room, a rotation included, and
  // 99.9 % of them under 10 ms. A wait ten times that is no burst: journald
  // is stopped or wedged. Half a second is also the most that logging may
  // hold up the bridge (one thread waits, the others behind it): far below
  // the JSON-RPC and D-Bus time-outs, and paid once per stall, since the
  // records after it are dropped at once.
  static constexpr std::chrono::milliseconds kDefaultSendWait{500};
  // The send buffer the sink asks for (the kernel doubles it). Every
  // datagram in the journal's queue is charged to it: at the kernel's
  // default of some 200 KiB about 150 ordinary records fill it, long before
  // the journal's queue of 512 is full; 2 MiB holds the whole queue. A
  // record larger than the buffer travels as a memfd.
  static constexpr int kSendBuffer = 1 << 20;

  // Creates an unbound close-on-exec datagram socket and probes the journal
  // with one empty datagram; fails when the socket cannot be created or the
  // probe cannot be sent (no journal listening at `socket_path`). A journal
  // whose queue stays full for `send_wait` is listening: the sink opens,
  // stalled.
  static Result<std::shared_ptr<JournalSink>, IoError> open(
      std::string socket_path = kDefaultSocket,
      std::chrono::milliseconds send_wait = kDefaultSendWait);

  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Sends the record as one datagram, synchronously on the calling thread
  // (from any thread: records are encoded and, while the journal keeps up,
  // sent side by side, each thread's in the order it made them); a record too large for a
  // datagram goes as a sealed memfd instead. Logging never fails or holds
  // its caller for long: a record the journal does not take within
  // `send_wait` is dropped and counted, and while the journal stays stuck
  // the records after it are dropped at once. A record that cannot be
  // delivered at all (no journal listening) is dropped and counted too.
  // The first record the journal takes again is preceded by one WARN
  // record that says how many were dropped.
  void write(const log::Record& record) override;

  const std::string& identifier() const { return identifier_; }

 private:
  struct Private {};

 public:
  JournalSink(Private, int fd, std::string socket_path, std::string identifier,
              std::chrono::milliseconds send_wait);

 private:
  enum class Sent { Yes, TooLarge, TimedOut, Failed };
  using Deadline = std::chrono::steady_clock::time_point;

  // A record's datagram as pieces, gathered by the kernel.
  using Datagram = std::span<const iovec>;

  bool connect_socket();
  bool send_now(Datagram data);
  void deliver(Datagram data) BRISK_REQUIRES(send_mu_);
  bool report_dropped() BRISK_REQUIRES(send_mu_);
  Sent send_record(Datagram data) BRISK_REQUIRES(send_mu_);
  // `os_error`, when given, receives the error number of the last failed send.
  Sent send_bounded(Datagram data, int passed_fd, Deadline deadline, int* os_error = nullptr);
  Sent send_memfd(Datagram data, Deadline deadline);

  int fd_;  // connected to the journal's socket (again by a send that finds it is not)
  std::string socket_path_;
  std::string identifier_;
  std::chrono::milliseconds send_wait_;
  // Writers in the locked path, or on their way to it: while there are any,
  // the others queue behind them.
  std::atomic<int> queued_{0};
  // stalled_ || dropped_ > 0, as the last holder of the lock left them:
  // records then go through the lock.
  std::atomic<bool> troubled_{false};
  Mutex send_mu_;  // one locked send at a time
  // A record timed out and none has been taken since: later records are
  // not waited for.
  bool stalled_ BRISK_GUARDED_BY(send_mu_) = false;
  std::uint64_t dropped_ BRISK_GUARDED_BY(send_mu_) = 0;  // since the last report the journal took
};

}  // namespace platform
