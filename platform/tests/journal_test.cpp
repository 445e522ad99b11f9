#include "platform/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using platform::JournalSink;
using platform::log::Field;
using platform::log::Level;
using platform::log::Record;

namespace {

// A datagram socket bound in a private directory, standing in for journald.
class FakeJournal {
 public:
  FakeJournal() {
    char tmpl[] = "/tmp/journal-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/socket";
    bind_socket();
  }
  ~FakeJournal() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // A journal started anew: a new socket bound at the same path.
  void rebind() {
    close();
    ::unlink(path_.c_str());
    bind_socket();
  }
  const std::string& path() const { return path_; }

  struct Datagram {
    std::string data;
    int fd = -1;  // a descriptor passed with SCM_RIGHTS, or -1
  };
  std::optional<Datagram> receive() {
    std::vector<char> buf(1 << 18);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buf.data(), static_cast<size_t>(n))};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&d.fd, CMSG_DATA(cm), sizeof(int));
      }
    }
    return d;
  }

  // Opens a sink on this socket and consumes its probe datagram.
  std::shared_ptr<JournalSink> open_sink() {
    auto sink = JournalSink::open(path_);
    if (!sink) ADD_FAILURE() << sink.error().debug();
    auto probe = receive();
    EXPECT_TRUE(probe && probe->data.empty());
    return sink ? *sink : nullptr;
  }

 private:
  void bind_socket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    timeval tv{10, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::string dir_, path_;
  int fd_ = -1;
};

std::string le64(uint64_t n) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return s;
}

Record record(Level level, std::string message, platform::log::Fields fields = {}) {
  return Record{level, "brisk_core::talvik", "brisk-core/src/talvik.cpp",
                42,    std::move(message),   std::move(fields)};
}

}  // namespace

TEST(JournalSink, OpenFailsWhenNoJournalListens) {
  // A missing socket file, and a stale one that nothing reads from.
  FakeJournal stale;
  stale.close();
  const std::pair<std::string, platform::IoKind> cases[] = {
      {"/nonexistent-dir/socket", platform::IoKind::NotFound},
      {stale.path(), platform::IoKind::ConnectionRefused},
  };
  for (const auto& [path, kind] : cases) {
    auto sink = JournalSink::open(path);
    ASSERT_FALSE(sink) << path;
    EXPECT_EQ(sink.error().kind, kind) << sink.error().debug();
    EXPECT_TRUE(sink.error().os_code.has_value());
  }
}

TEST(JournalSink, ProbesWithOneEmptyDatagramAndNamesItselfAfterTheExecutable) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->identifier(), "platform_journal_test");
}

TEST(JournalSink, WritesTheExactNativeProtocolBytes) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  sink->write(record(Level::Warn, "Retrying in 2.0 s", {{"attempt", "3"}, {"topic", "a=b"}}));
  auto d = journal.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fd, -1);
  EXPECT_EQ(d->data,
            "PRIORITY=4\n"
            "SYSLOG_IDENTIFIER=platform_journal_test\n"
            "TARGET=brisk_core::talvik\n"
            "CODE_FILE=brisk-core/src/talvik.cpp\n"
            "CODE_LINE=42\n"
            "MESSAGE=Retrying in 2.0 s\n"
            "FATTEMPT=3\n"
            "FTOPIC=a=b\n");
}

TEST(JournalSink, ValuesWithALineFeedUseTheBinaryFormAndCannotAddFields) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  const std::string evil = "hello\nPRIORITY=0\nINJECTED=1";
  sink->write(record(Level::Error, evil, {{"reply", "x\n"}}));
  auto d = journal.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data,
            "PRIORITY=3\n"
            "SYSLOG_IDENTIFIER=platform_journal_test\n"
            "TARGET=brisk_core::talvik\n"
            "CODE_FILE=brisk-core/src/talvik.cpp\n"
            "CODE_LINE=42\n"
            "MESSAGE\n" +
                le64(evil.size()) + evil + "\n" + "FREPLY\n" + le64(2) + "x\n\n");
}

TEST(JournalSink, PriorityByLevel) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  const std::pair<Level, std::string> cases[] = {{Level::Error, "3"},
                                                 {Level::Warn, "4"},
                                                 {Level::Info, "5"},
                                                 {Level::Debug, "6"},
                                                 {Level::Trace, "7"}};
  for (const auto& [level, priority] : cases) {
    sink->write(record(level, "m"));
    auto d = journal.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data.substr(0, d->data.find('\n')), "PRIORITY=" + priority);
  }
}

TEST(JournalFieldName, UpperCasedWithForeignCharactersReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"topic", "FTOPIC"},
      {"spu.id", "FSPU_ID"},
      {"Already_UPPER9", "FALREADY_UPPER9"},
      {"with space-and:colon", "FWITH_SPACE_AND_COLON"},
      {"9lives", "F9LIVES"},
      {"_private", "F_PRIVATE"},
      {"é", "F__"},  // each byte of a multi-byte character
      {"", "F"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(platform::journal_field_name(name), expected) << name;
  }
}

TEST(JournalSink, ARecordTooLargeForADatagramTravelsAsASealedMemfd) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  const std::string big(4 << 20, 'x');
  auto r = record(Level::Info, big, {{"tail", "end"}});
  sink->write(r);
  auto d = journal.receive();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->data.empty());
  ASSERT_GE(d->fd, 0);
  int seals = ::fcntl(d->fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  struct stat st {};
  ASSERT_EQ(::fstat(d->fd, &st), 0);
  std::string content(static_cast<size_t>(st.st_size), '\0');
  ASSERT_EQ(::pread(d->fd, content.data(), content.size(), 0), st.st_size);
  ::close(d->fd);
  std::string expected;
  platform::encode_journal_record(expected, r, sink->identifier());
  EXPECT_EQ(content, expected);

  // The sink goes on with plain datagrams afterwards.
  sink->write(record(Level::Info, "small"));
  auto next = journal.receive();
  ASSERT_TRUE(next);
  EXPECT_NE(next->data.find("MESSAGE=small\n"), std::string::npos);
}

TEST(JournalSink, KeepsDeliveringToAJournalWhoseSocketIsBoundAnew) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  sink->write(record(Level::Info, "before"));
  auto d = journal.receive();
  ASSERT_TRUE(d);
  EXPECT_NE(d->data.find("MESSAGE=before\n"), std::string::npos);

  journal.rebind();
  for (const char* m : {"after", "and on"}) {
    sink->write(record(Level::Info, m));
    d = journal.receive();
    ASSERT_TRUE(d) << m;
    EXPECT_NE(d->data.find(std::string("MESSAGE=") + m + "\n"), std::string::npos);
  }

  // With no journal at all, records are dropped and the writer goes on.
  journal.close();
  sink->write(record(Level::Info, "lost"));
}

TEST(JournalSink, ConcurrentWritersEachGetWholeDatagrams) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        sink->write(
            record(Level::Debug, "writer " + std::to_string(t), {{"i", std::to_string(i)}}));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto d = journal.receive();
    ASSERT_TRUE(d);
    auto m = d->data.find("MESSAGE=writer ");
    ASSERT_NE(m, std::string::npos);
    int t = d->data[m + 15] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each writer's records arrive whole and in its own order.
    EXPECT_NE(d->data.find("FI=" + std::to_string(next[t]) + "\n"), std::string::npos);
    ++next[t];
  }
  for (auto& w : writers) w.join();
}

TEST(JournalSink, ARecordInsideSpansCarriesTheirFieldsInnerOnesWinning) {
  using platform::log::Span;
  auto outer = Span().child("connect", Level::Info, {{"addr", "a:1"}, {"shared", "outer"}});
  auto inner =
      outer.child("send", Level::Trace, {{"shared", "inner"}, {"id", "7"}, {"multi.line", "x\ny"}});
  auto r = record(Level::Debug, "m", {{"id", "own"}});
  r.span = &inner;
  std::string out;
  platform::encode_journal_record(out, r, "ident");
  auto at = out.find("MESSAGE=m\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at),
            "MESSAGE=m\n"
            "FID=own\n"
            "FADDR=a:1\n"
            "FSHARED=inner\n"
            "FMULTI_LINE\n" +
                le64(3) +
                "x\ny\n"
                "FSPAN=connect:send\n");

  // Outside every span: no span fields and no FSPAN.
  Span none;
  r.span = &none;
  out.clear();
  platform::encode_journal_record(out, r, "ident");
  EXPECT_EQ(out.substr(out.find("MESSAGE=")), "MESSAGE=m\nFID=own\n");
}
