#include "platform/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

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
  out.push_back('F');
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
}

// The part of a field after its name.
void append_value(std::string& out, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(value);
  }
  out.push_back('\n');
}

}  // namespace

std::string journal_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  append_field_name(out, name);
  return out;
}

void append_journal_field(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  append_value(out, value);
}

void encode_journal_record(std::string& out, const log::Record& record,
                           std::string_view identifier) {
  char number[16];
  auto end = std::to_chars(number, number + sizeof number, log::priority(record.level)).ptr;
  append_journal_field(out, "PRIORITY", std::string_view(number, std::size_t(end - number)));
  append_journal_field(out, "SYSLOG_IDENTIFIER", identifier);
  append_journal_field(out, "TARGET", record.target);
  append_journal_field(out, "CODE_FILE", record.file);
  end = std::to_chars(number, number + sizeof number, record.line).ptr;
  append_journal_field(out, "CODE_LINE", std::string_view(number, std::size_t(end - number)));
  append_journal_field(out, "MESSAGE", record.message);
  for (const auto& f : record.fields) {
    append_field_name(out, f.name);
    append_value(out, f.value);
  }
  if (record.span && !record.span->empty()) {
    record.span->for_each_field(record.fields, [&](const log::Field& f) {
      append_field_name(out, f.name);
      append_value(out, f.value);
    });
    // Span names are our own words and never hold a line feed; should one
    // ever do, the field is rewritten in the binary form.
    std::size_t at = out.size();
    out.append("FSPAN=");
    record.span->append_path(out);
    if (out.find('\n', at) != std::string::npos) {
      std::string path = record.span->path();
      out.resize(at);
      append_journal_field(out, "FSPAN", path);
    } else {
      out.push_back('\n');
    }
  }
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
        sink->send_bounded("", 0, -1, std::chrono::steady_clock::now() + send_wait, &err);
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
  thread_local std::string buffer;
  buffer.clear();
  encode_journal_record(buffer, record, identifier_);
  const bool sent = queued_.load(std::memory_order_acquire) == 0 && send_now(buffer);
  if (!sent) {
    queued_.fetch_add(1, std::memory_order_acq_rel);
    {
      LockGuard lock(send_mu_);
      deliver(buffer);
      troubled_.store(stalled_ || dropped_ > 0, std::memory_order_release);
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // A rare huge record should not keep its memory for the life of the thread.
  if (buffer.capacity() > std::size_t{64} * 1024) std::string().swap(buffer);
}

// Without the lock: one try, no waiting. False when the record is for the
// locked path (it did not go, or the journal is in trouble).
bool JournalSink::send_now(const std::string& data) {
  if (troubled_.load(std::memory_order_acquire)) return false;
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t r;
  do {
    r = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

// Under send_mu_.
void JournalSink::deliver(const std::string& data) {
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
  std::string data;
  encode_journal_record(data, notice, identifier_);
  if (send_record(data) != Sent::Yes) return false;
  dropped_ = 0;
  return true;
}

// Under send_mu_. While the journal is stalled a record gets one try
// without waiting; the first one it takes ends the stall.
JournalSink::Sent JournalSink::send_record(const std::string& data) {
  const auto deadline =
      std::chrono::steady_clock::now() + (stalled_ ? std::chrono::milliseconds(0) : send_wait_);
  Sent sent = send_bounded(data.data(), data.size(), -1, deadline);
  if (sent == Sent::TooLarge) sent = send_memfd(data, deadline);
  if (sent == Sent::Yes) stalled_ = false;
  if (sent == Sent::TimedOut) stalled_ = true;
  return sent;
}

// One datagram (with `passed_fd` as its only content when it is not -1),
// waiting for room in the journal's queue until `deadline`.
JournalSink::Sent JournalSink::send_bounded(const void* data, std::size_t size, int passed_fd,
                                            Deadline deadline, int* os_error) {
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = size > 0 ? 1 : 0;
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
JournalSink::Sent JournalSink::send_memfd(const std::string& data, Deadline deadline) {
  int mfd = ::memfd_create("journal-record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return Sent::Failed;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(mfd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(mfd);
      return Sent::Failed;
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) {
    ::close(mfd);
    return Sent::Failed;
  }
  Sent sent = send_bounded(nullptr, 0, mfd, deadline);
  ::close(mfd);
  return sent == Sent::TooLarge ? Sent::Failed : sent;
}

}  // namespace platform
