#include "platform/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_capture.hpp"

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
  // Waits (up to 10 s) for the next datagram, or with `wait` false takes
  // one only if it is already queued.
  std::optional<Datagram> receive(bool wait = true) {
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buffer_.data(), static_cast<size_t>(n))};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&d.fd, CMSG_DATA(cm), sizeof(int));
      }
    }
    return d;
  }

  // Everything queued so far, in order.
  std::vector<Datagram> drain() {
    std::vector<Datagram> out;
    while (auto d = receive(false)) out.push_back(std::move(*d));
    return out;
  }

  // Opens a sink on this socket and consumes its probe datagram.
  std::shared_ptr<JournalSink> open_sink(
      std::chrono::milliseconds send_wait = JournalSink::kDefaultSendWait) {
    auto sink = JournalSink::open(path_, send_wait);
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
    if (path_.size() >= sizeof sa.sun_path) std::abort();  // would not name the socket
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    timeval tv{10, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::string dir_, path_;
  int fd_ = -1;
  // One buffer for every receive: tests take thousands of datagrams.
  std::vector<char> buffer_ = std::vector<char>(1 << 18);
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

// The value of `KEY=value` in a datagram in the plain form ("" when absent).
std::string field_of(const std::string& datagram, const std::string& key) {
  const std::string head = key + "=";
  std::size_t at = datagram.rfind(head, 0) == 0 ? 0 : datagram.find("\n" + head);
  if (at == std::string::npos) return {};
  at += (at == 0 ? 0 : 1) + head.size();
  return datagram.substr(at, datagram.find('\n', at) - at);
}

// Runs `writes` on a thread of its own and waits for it up to a generous
// guard: a hang guard, not a timing check. If the writes are still blocked
// then, `unblock` lets them finish so that the test can end.
void run_guarded(const std::function<void()>& writes, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, writes);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the writes waited for a journal that takes nothing";
    unblock();
  }
  done.get();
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

// Long values travel as pieces of their own in the gathered send: the
// datagram's bytes are the same, in either form, around and between them.
TEST(JournalSink, LongValuesKeepTheExactBytesInEitherForm) {
  FakeJournal journal;
  auto sink = journal.open_sink();
  ASSERT_TRUE(sink);
  const std::string text(300, 't'), lines = std::string(150, 'a') + "\n" + std::string(150, 'b');
  sink->write(record(Level::Info, text, {{"reply", lines}, {"next", text}, {"short", "s"}}));
  auto d = journal.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data,
            "PRIORITY=5\n"
            "SYSLOG_IDENTIFIER=platform_journal_test\n"
            "TARGET=brisk_core::talvik\n"
            "CODE_FILE=brisk-core/src/talvik.cpp\n"
            "CODE_LINE=42\n"
            "MESSAGE=" +
                text + "\nFREPLY\n" + le64(lines.size()) + lines + "\nFNEXT=" + text +
                "\nFSHORT=s\n");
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
  writers.reserve(kThreads);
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

// A journal that stops reading: the first record that finds its queue full
// waits a bounded time and is dropped, the ones after it are dropped at once
// (2000 records waiting 200 ms each would take minutes), and once the
// journal reads again one WARN record says how many are missing. Twice, so
// that the second stall is waited for and counted afresh.
TEST(JournalSink, AJournalThatStopsReadingCostsOneWaitAndTheLossIsReported) {
  FakeJournal journal;
  auto sink = journal.open_sink(std::chrono::milliseconds(200));
  ASSERT_TRUE(sink);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kRecords = 2000;
    run_guarded(
        [&] {
          for (int i = 0; i < kRecords; ++i)
            sink->write(record(Level::Trace, "r" + std::to_string(i)));
        },
        [&] {
          while (journal.receive()) {
          }
        });
    // What the queue held arrives whole and in order; the rest is gone.
    auto queued = journal.drain();
    ASSERT_GT(queued.size(), 0u);
    ASSERT_LT(queued.size(), std::size_t(kRecords));
    for (std::size_t i = 0; i < queued.size(); ++i) {
      ASSERT_EQ(field_of(queued[i].data, "MESSAGE"), "r" + std::to_string(i));
    }
    const auto dropped = std::to_string(kRecords - queued.size());

    sink->write(record(Level::Info, "after"));
    auto notice = journal.receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(field_of(notice->data, "PRIORITY"), "4");
    EXPECT_EQ(field_of(notice->data, "TARGET"), "platform::journal");
    EXPECT_EQ(field_of(notice->data, "MESSAGE"),
              "Dropped " + dropped + " log records that the journal did not take");
    EXPECT_EQ(field_of(notice->data, "FDROPPED"), dropped);
    auto after = journal.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(field_of(after->data, "MESSAGE"), "after");
    EXPECT_TRUE(journal.drain().empty());
  }
}

// A journal that falls behind for moments shorter than the wait (a burst
// fills its queue, it pauses to write a file) loses nothing: every record of
// every writer arrives, each writer's in order, and no drop is reported.
TEST(JournalSink, AJournalThatPausesBrieflyLosesNothing) {
  FakeJournal journal;
  auto sink = journal.open_sink(std::chrono::seconds(5));
  ASSERT_TRUE(sink);
  constexpr int kThreads = 4, kEach = 300;
  constexpr std::size_t kTotal = std::size_t{kThreads} * kEach;
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        sink->write(record(Level::Debug, std::to_string(t) + " " + std::to_string(i)));
      }
    });
  }
  std::vector<std::string> got;
  while (got.size() < kTotal) {
    if (got.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto d = journal.receive();
    if (!d) break;
    got.push_back(field_of(d->data, "MESSAGE"));
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(got.size(), kTotal);
  std::vector<int> next(kThreads, 0);
  for (const auto& message : got) {
    const int t = message[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    ASSERT_EQ(message, std::to_string(t) + " " + std::to_string(next[t])) << "lost or reordered";
    ++next[t];
  }
  EXPECT_TRUE(journal.drain().empty());
}

// A journal whose queue is already full when the sink opens is listening
// all the same: opening succeeds after the bounded wait and the sink starts
// out stalled, dropping its first record at once.
TEST(JournalSink, OpensOnAJournalWhoseQueueIsFull) {
  FakeJournal journal;
  int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& path = journal.path();
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::size_t filled = 0;
  while (::send(filler, "x", 1, MSG_DONTWAIT) == 1) ++filled;
  ASSERT_GT(filled, 0u);

  std::shared_ptr<JournalSink> sink;
  run_guarded(
      [&] {
        auto opened = JournalSink::open(journal.path(), std::chrono::milliseconds(100));
        ASSERT_TRUE(opened) << opened.error().debug();
        sink = *opened;
        sink->write(record(Level::Info, "lost"));
      },
      [&] { journal.drain(); });
  ASSERT_TRUE(sink);
  EXPECT_EQ(journal.drain().size(), filled);
  sink->write(record(Level::Info, "taken"));
  auto notice = journal.receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(field_of(notice->data, "MESSAGE"),
            "Dropped 1 log record that the journal did not take");
  auto taken = journal.receive();
  ASSERT_TRUE(taken);
  EXPECT_EQ(field_of(taken->data, "MESSAGE"), "taken");
  ::close(filler);
}

// A text the caller made whole ("{}" with one string handed over) is the
// message exactly as it is, braces included; every other call is formatted.
TEST(LogMessage, AHandedOverTextIsKeptAsItIsAndEveryOtherCallFormatted) {
  auto logs = platform::log::CaptureSink::install();
  std::string made = "a {} b {{ }";
  const std::string kept = made;
  BRISK_INFO("t", "{}", std::move(made));
  BRISK_INFO("t", "{}", kept);
  BRISK_INFO("t", "x{}", std::string("y"));
  BRISK_INFO("t", "{} {}", std::string("1"), std::string("2"));
  BRISK_INFO("t", "{{}}", std::string("z"));
  platform::log::set_sink(nullptr);
  EXPECT_EQ(logs->messages(),
            (std::vector<std::string>{"a {} b {{ }", "a {} b {{ }", "xy", "1 2", "{}"}));
}
