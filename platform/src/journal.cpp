#include "platform/journal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

Result<std::shared_ptr<JournalSink>, IoError> JournalSink::open(std::string socket_path) {
  sockaddr_un sa;
  if (!make_address(socket_path, sa)) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  std::string identifier = executable_file_name();
  ssize_t sent;
  do {
    sent = ::sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                    address_length(socket_path));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    ::close(fd);
    return unexpected(IoError::from_errno(err));
  }
  auto sink =
      std::make_shared<JournalSink>(Private{}, fd, std::move(socket_path), std::move(identifier));
  sink->connect_socket();
  return sink;
}

JournalSink::JournalSink(Private, int fd, std::string socket_path, std::string identifier)
    : fd_(fd), socket_path_(std::move(socket_path)), identifier_(std::move(identifier)) {}

JournalSink::~JournalSink() { ::close(fd_); }

// Connected, the socket skips the look-up of the journal's path that every
// addressed datagram costs. Should the journal's socket be bound anew (a
// journald restarted by hand), a send fails and connects again once.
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
  // Each thread builds its records in a buffer of its own, outside the lock,
  // and each thread's records still go out in the order it made them. The
  // sends themselves take turns: while the journal's queue is full, one
  // writer waits for room in the kernel and the others on the lock, rather
  // than all of them being woken for every datagram the journal takes.
  thread_local std::string buffer;
  buffer.clear();
  encode_journal_record(buffer, record, identifier_);
  {
    std::lock_guard lock(send_mu_);
    if (!send_datagram(buffer)) send_memfd(buffer);
  }
  // A rare huge record should not keep its memory for the life of the thread.
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

// False when the record is too large for one datagram; every other failure
// drops the record (there is nowhere left to report it).
bool JournalSink::send_datagram(const std::string& data) {
  bool reconnected = false;
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if ((errno == ECONNREFUSED || errno == ENOTCONN) && !reconnected) {
      reconnected = true;
      if (connect_socket()) continue;
    }
    return errno != EMSGSIZE && errno != ENOBUFS;
  }
}

// journald's fallback for large entries: the record in a sealed memory file,
// whose descriptor travels alone in an otherwise empty datagram.
void JournalSink::send_memfd(const std::string& data) {
  int mfd = ::memfd_create("journal-record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(mfd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(mfd);
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) {
    ::close(mfd);
    return;
  }
  sockaddr_un sa;
  make_address(socket_path_, sa);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = address_length(socket_path_);
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &mfd, sizeof(int));
  while (::sendmsg(fd_, &mh, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(mfd);
}

}  // namespace platform
