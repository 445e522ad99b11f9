#include "platform/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/utf8.hpp"

namespace platform {

namespace {

bool make_address(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

socklen_t address_length(const std::string& path) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Writes the F name straight into the record's buffer: no string per field.
void append_field_name(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out.resize(at + 1 + name.size());
  char* to = out.data() + at;
  *to++ = 'F';
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      *to++ = static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      *to++ = c;
    } else {
      *to++ = '_';
    }
  }
}

// One record's datagram as pieces for one gathered send: the bytes made for
// it (names, '=', sizes, numbers, short values) in one buffer, which every
// thread keeps from record to record, and longer values sent from where
// they are, uncopied. The made bytes are named by offset until the record
// is complete, since the buffer may move while it grows.
class Pieces {
 public:
  // Values this long or longer are sent from where they are.
  static constexpr std::size_t kOwnFrom = 256;

  std::string& made() { return made_; }
  // `value`, which lives until the record is sent, as a piece of its own.
  void own(std::string_view value) {
    if (value.size() < kOwnFrom) {
      made_.append(value);
      return;
    }
    close_run();
    pieces_.push_back({value.data(), 0, value.size()});
  }
  // One field: KEY=value\n, or for a value with a line feed KEY\n, its
  // length as a little-endian u64, the bytes and \n, so that outside text
  // in a value can never start a field of its own. The name is in made()
  // already.
  void value(std::string_view v) {
    if (v.find('\n') == std::string_view::npos) {
      made_.push_back('=');
    } else {
      made_.push_back('\n');
      const std::uint64_t n = v.size();
      for (int i = 0; i < 8; ++i) made_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    own(v);
    made_.push_back('\n');
  }
  void field(std::string_view key, std::string_view v) {
    made_.append(key);
    value(v);
  }

  // The datagram's pieces, valid until the next change.
  std::span<const iovec> iovecs() {
    close_run();
    iov_.clear();
    for (const auto& p : pieces_) {
      const char* at = p.own ? p.own : made_.data() + p.at;
      iov_.push_back({const_cast<char*>(at), p.len});
    }
    return iov_;
  }
  void append_to(std::string& out) {
    for (const auto& v : iovecs()) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  }
  // More pieces than one send takes: all of them in one.
  void flatten() {
    std::string all;
    append_to(all);
    clear();
    made_ = std::move(all);
  }
  void clear() {
    pieces_.clear();
    made_.clear();
    run_ = 0;
  }
  // A rare huge record should not keep its memory for the life of the thread.
  void trim() {
    if (made_.capacity() > std::size_t{64} * 1024) std::string().swap(made_);
    if (pieces_.capacity() > 1024) {
      std::vector<Piece>().swap(pieces_);
      std::vector<iovec>().swap(iov_);
    }
  }

 private:
  struct Piece {
    const char* own;  // or null: made_ from `at`
    std::size_t at, len;
  };
  void close_run() {
    if (made_.size() > run_) pieces_.push_back({nullptr, run_, made_.size() - run_});
    run_ = made_.size();
  }

  std::vector<Piece> pieces_;
  std::string made_;
  std::size_t run_ = 0;  // where the made bytes not yet in a piece start
  std::vector<iovec> iov_;
};

void append_number(std::string& out, long long v) {
  char number[24];
  const auto end = std::to_chars(number, number + sizeof number, v).ptr;
  out.append(number, std::size_t(end - number));
}

void record_pieces(Pieces& p, const log::Record& record, std::string_view identifier) {
  std::string& made = p.made();
  made.append("PRIORITY=");
  append_number(made, log::priority(record.level));
  made.push_back('\n');
  p.field("SYSLOG_IDENTIFIER", identifier);
  p.field("TARGET", record.target);
  p.field("CODE_FILE", record.file);
  made.append("CODE_LINE=");
  append_number(made, record.line);
  made.push_back('\n');
  p.field("MESSAGE", record.message);
  for (const auto& f : record.fields) {
    append_field_name(made, f.name);
    p.value(f.value);
  }
  if (record.span && !record.span->empty()) {
    record.span->for_each_field(record.fields, [&](const log::Field& f) {
      append_field_name(made, f.name);
      p.value(f.value);
    });
    // Span names are our own words and never hold a line feed; should one
    // ever do, the field is rewritten in the binary form.
    const std::size_t at = made.size();
    made.append("FSPAN=");
    record.span->append_path(made);
    if (made.find('\n', at) != std::string::npos) {
      std::string path = record.span->path();
      made.resize(at);
      made.append("FSPAN");
      // Copied in: the path is gone before the record is sent.
      made.push_back('\n');
      const std::uint64_t n = path.size();
      for (int i = 0; i < 8; ++i) made.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      made.append(path);
    }
    made.push_back('\n');
  }
}

}  // namespace

std::string journal_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  append_field_name(out, name);
  return out;
}

void append_journal_field(std::string& out, std::string_view key, std::string_view value) {
  Pieces p;
  p.field(key, value);
  p.append_to(out);
}

void encode_journal_record(std::string& out, const log::Record& record,
                           std::string_view identifier) {
  Pieces p;
  record_pieces(p, record, identifier);
  p.append_to(out);
}

std::string executable_file_name() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string_view path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return utf8_lossy(path);
}

Result<std::shared_ptr<JournalSink>, IoError> JournalSink::open(
    std::string socket_path, std::chrono::milliseconds send_wait) {
  sockaddr_un sa;
  if (!make_address(socket_path, sa)) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  // Room for the journal's whole queue (see kSendBuffer): as root beyond
  // the limit that other users have (wmem_max), otherwise up to it.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBuffer, sizeof kSendBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  }
  auto sink = std::make_shared<JournalSink>(Private{}, fd, std::move(socket_path),
                                            executable_file_name(), send_wait);
  // The probe: one empty datagram. Connecting first fails as its send would
  // (no socket, or nothing bound to it); a journal whose queue stays full
  // is there all the same, and the sink starts out stalled.
  int err = 0;
  bool listening = sink->connect_socket();
  if (!listening) {
    err = errno;
  } else {
    const Sent probe =
        sink->send_bounded({}, -1, std::chrono::steady_clock::now() + send_wait, &err);
    LockGuard lock(sink->send_mu_);  // nobody else has the sink yet
    sink->stalled_ = probe == Sent::TimedOut;
    sink->troubled_.store(sink->stalled_);
    listening = probe == Sent::Yes || probe == Sent::TimedOut;
  }
  if (!listening) return unexpected(IoError::from_errno(err));
  return sink;
}

JournalSink::JournalSink(Private, int fd, std::string socket_path, std::string identifier,
                         std::chrono::milliseconds send_wait)
    : fd_(fd),
      socket_path_(std::move(socket_path)),
      identifier_(std::move(identifier)),
      send_wait_(send_wait) {}

JournalSink::~JournalSink() { ::close(fd_); }

// Connected, the socket skips the look-up of the journal's path that every
// addressed datagram costs, and a wait for room watches the journal's own
// queue. Should the journal's socket be bound anew (a journald restarted by
// hand), a send fails and connects again once.
bool JournalSink::connect_socket() {
  sockaddr_un sa;
  make_address(socket_path_, sa);
  int r;
  do {
    r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), address_length(socket_path_));
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void JournalSink::write(const log::Record& record) {
  // Each thread builds its records in a buffer of its own and sends them in
  // the order it made them. While the journal keeps up, a send goes at once,
  // side by side with other threads' sends (a datagram arrives whole or not
  // at all): taking turns on a lock there made a thread of one runtime wait
  // out another's burst of records, a sleep and a wake-up each time. A
  // record that finds the queue full, a loss to report or a stall takes the
  // lock instead, and so does every record while another one holds or waits
  // for it: then one writer waits for room in the kernel and the others on
  // the lock, rather than all of them being woken for every datagram the
  // journal takes, and the loss report still comes first.
  thread_local Pieces pieces;
  pieces.clear();
  record_pieces(pieces, record, identifier_);
  Datagram data = pieces.iovecs();
  if (data.size() > IOV_MAX) {
    pieces.flatten();
    data = pieces.iovecs();
  }
  const bool sent = queued_.load(std::memory_order_acquire) == 0 && send_now(data);
  if (!sent) {
    queued_.fetch_add(1, std::memory_order_acq_rel);
    {
      LockGuard lock(send_mu_);
      deliver(data);
      troubled_.store(stalled_ || dropped_ > 0, std::memory_order_release);
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
  }
  pieces.trim();
}

// Without the lock: one try, no waiting. False when the record is for the
// locked path (it did not go, or the journal is in trouble).
bool JournalSink::send_now(Datagram data) {
  if (troubled_.load(std::memory_order_acquire)) return false;
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(data.data());
  mh.msg_iovlen = data.size();
  ssize_t r;
  do {
    r = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

// Under send_mu_.
void JournalSink::deliver(Datagram data) {
  if (dropped_ > 0 && !report_dropped()) {
    // The report did not go either: this record would not have.
    ++dropped_;
    return;
  }
  switch (send_record(data)) {
    case Sent::Yes: return;
    case Sent::TimedOut:
    case Sent::TooLarge:
    case Sent::Failed: ++dropped_; return;
  }
}

// Under send_mu_: one WARN record ahead of the first record the journal
// takes after a loss, so that the gap shows where it happened.
bool JournalSink::report_dropped() {
  log::Record notice{log::Level::Warn,
                     "platform::journal",
                     __FILE__,
                     __LINE__,
                     fmt::format("Dropped {} log {} that the journal did not take", dropped_,
                                 dropped_ == 1 ? "record" : "records"),
                     {{"dropped", std::to_string(dropped_)}}};
  Pieces data;
  record_pieces(data, notice, identifier_);
  if (send_record(data.iovecs()) != Sent::Yes) return false;
  dropped_ = 0;
  return true;
}

// Under send_mu_. While the journal is stalled a record gets one try
// without waiting; the first one it takes ends the stall.
JournalSink::Sent JournalSink::send_record(Datagram data) {
  const auto deadline =
      std::chrono::steady_clock::now() + (stalled_ ? std::chrono::milliseconds(0) : send_wait_);
  Sent sent = send_bounded(data, -1, deadline);
  if (sent == Sent::TooLarge) sent = send_memfd(data, deadline);
  if (sent == Sent::Yes) stalled_ = false;
  if (sent == Sent::TimedOut) stalled_ = true;
  return sent;
}

// One datagram (with `passed_fd` as its only content when it is not -1),
// waiting for room in the journal's queue until `deadline`.
JournalSink::Sent JournalSink::send_bounded(Datagram data, int passed_fd, Deadline deadline,
                                            int* os_error) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(data.data());
  mh.msg_iovlen = data.size();
  if (passed_fd >= 0) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &passed_fd, sizeof(int));
  }
  bool reconnected = false;
  for (;;) {
    if (::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return Sent::Yes;
    const int err = errno;
    if (os_error) *os_error = err;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The journal's queue, or our share of the kernel's memory for it, is
      // full: wait until it takes a datagram, up to the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Sent::TimedOut;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      continue;
    }
    if ((err == ECONNREFUSED || err == ENOTCONN) && !reconnected) {
      reconnected = true;
      if (connect_socket()) continue;
    }
    return err == EMSGSIZE || err == ENOBUFS ? Sent::TooLarge : Sent::Failed;
  }
}

// journald's fallback for large entries: the record in a sealed memory file,
// whose descriptor travels alone in an otherwise empty datagram.
JournalSink::Sent JournalSink::send_memfd(Datagram data, Deadline deadline) {
  int mfd = ::memfd_create("journal-record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return Sent::Failed;
  std::vector<iovec> rest(data.begin(), data.end());
  for (std::size_t i = 0; i < rest.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(rest.size() - i, IOV_MAX));
    ssize_t n = ::writev(mfd, rest.data() + i, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(mfd);
      return Sent::Failed;
    }
    // Past the pieces written whole, into the one written in part.
    auto left = static_cast<std::size_t>(n);
    while (i < rest.size() && left >= rest[i].iov_len) left -= rest[i++].iov_len;
    if (left > 0) {
      rest[i].iov_base = static_cast<char*>(rest[i].iov_base) + left;
      rest[i].iov_len -= left;
    }
  }
  if (::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) {
    ::close(mfd);
    return Sent::Failed;
  }
  Sent sent = send_bounded({}, mfd, deadline);
  ::close(mfd);
  return sent == Sent::TooLarge ? Sent::Failed : sent;
}

}  // namespace platform
