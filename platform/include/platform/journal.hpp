// The journal sink: writes every log record to systemd-journald over its
// native datagram protocol. We speak the protocol ourselves rather than use
// sd_journal_send because the daemon must refuse to start when no journal is
// listening, and sd_journal_send silently succeeds on a missing socket.
//
//   auto sink = platform::JournalSink::open();   // fails when no journal listens
//   if (!sink) { ... sink.error().debug() ... }
//   platform::log::set_sink(*sink);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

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

  // Creates an unbound close-on-exec datagram socket and probes the journal
  // with one empty datagram; fails when the socket cannot be created or the
  // probe cannot be sent (no journal listening at `socket_path`).
  static Result<std::shared_ptr<JournalSink>, IoError> open(
      std::string socket_path = kDefaultSocket);

  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Sends the record as one datagram, synchronously on the calling thread
  // (from any thread: records are encoded side by side and sent one at a
  // time); a record too large for a datagram goes as a sealed memfd instead.
  // A record that cannot be delivered at all is dropped: logging never fails
  // its caller.
  void write(const log::Record& record) override;

  const std::string& identifier() const { return identifier_; }

 private:
  struct Private {};

 public:
  JournalSink(Private, int fd, std::string socket_path, std::string identifier);

 private:
  bool connect_socket();
  bool send_datagram(const std::string& data);
  void send_memfd(const std::string& data);

  int fd_;  // connected to the journal's socket (again by a send that finds it is not)
  std::string socket_path_;
  std::string identifier_;
  std::mutex send_mu_;  // one send at a time
};

}  // namespace platform
