// A journal that stops taking records (journald stopped, as a wedged or
// starved journald would be) must not stop the bridge: commands and code
// challenges go on being answered, SIGTERM still ends the daemon, and once
// the journal takes records again one line says how many it missed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge.hpp"

using namespace e2e;
using nlohmann::json;

namespace {

constexpr int kWarn = 4;

class StalledJournal : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    if (IsSkipped()) return;
    auto pid = sb::read_pid_file(sb::kJournaldPidFile);
    ASSERT_TRUE(pid) << "no journald";
    journald_ = *pid;
  }
  void TearDown() override {
    resume_journal();
    Bridge::TearDown();
  }

  // Stops journald and fills its queue, so that the daemon's next record
  // finds no room, however much it logs. While the journal is stopped
  // nothing here may read it back (journalctl would wait for it too).
  void stop_journal() {
    ASSERT_EQ(::kill(journald_, SIGSTOP), 0);
    journal_stopped_ = true;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sndbuf = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sb::kJournalSocket);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string filler = "MESSAGE=filler\nSYSLOG_IDENTIFIER=journal-stall-test\n";
    while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT) >= 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
  void resume_journal() {
    if (journal_stopped_) ::kill(journald_, SIGCONT);
    journal_stopped_ = false;
  }

  // Waits until the journal holds a filler record: journald has read from
  // its queue since it went on. Only the journal's files are read here.
  bool reads_again() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (sb::journal_records_where("SYSLOG_IDENTIFIER", "journal-stall-test").empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Puts commands with the ids from `first` to `last` on the command topic.
  void commands(int first, int last) {
    for (int i = first; i <= last; ++i) {
      append_command("{\"id\":" + std::to_string(i) + ",\"method\":\"X.Y\"}");
    }
  }

  pid_t journald_ = -1;
  bool journal_stopped_ = false;
};

TEST_F(StalledJournal, TheBridgeGoesOnAndEndsOnSigtermAndTheLossIsCounted) {
  ASSERT_NO_FATAL_FAILURE(start_all("DBus service started successfully"));
  ASSERT_TRUE(wait_line("Fluvio loop started and consumer created."));
  energy(R"(reply X.Y success {"ok":true})");

  // The journal takes nothing more. (Each step below goes on after a
  // failure, so that a daemon held by its journal shows every way it is
  // held.)
  stop_journal();
  commands(1, 10);
  auto events = records(kEventTopic, 10, 20s);
  EXPECT_EQ(events.size(), 10u) << "commands stopped moving with the journal";
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(json::parse(events[i])["id"], i + 1);
  }
  auto call = update_challenge({}, "STALLED", 10s);
  EXPECT_TRUE(call.status.success()) << call.err;
  EXPECT_EQ(call.out, "s \"New Code Challenge String is: STALLED\"\n");
  EXPECT_EQ(records(kEventTopic, 11, 10s).size(), 11u);

  // The journal reads again: the next record is preceded by the count.
  // Command 11 goes once journald has taken a datagram from its full queue.
  // Until then a resumed journald is one that does not read, and the daemon
  // cannot tell it from a stalled one; from then on the daemon's records
  // find room, or wait for it while journald catches up, and none is lost.
  resume_journal();
  EXPECT_TRUE(reads_again()) << "journald took nothing from its queue";
  commands(11, 11);
  EXPECT_EQ(records(kEventTopic, 12, 20s).size(), 12u);
  auto report = sb::wait_for_journal_record(
      [](const json& e) {
        return e.value("SYSLOG_IDENTIFIER", "") == "brisk-daemon" &&
               e.value("TARGET", "") == "platform::journal";
      },
      20s);
  EXPECT_TRUE(report) << "no line counts the lost records";
  if (report) {
    const std::string dropped = report->value("FDROPPED", "");
    ASSERT_FALSE(dropped.empty());
    EXPECT_GT(std::stoull(dropped), 0u);
    EXPECT_EQ(report->value("MESSAGE", ""),
              "Dropped " + dropped + " log records that the journal did not take");
    EXPECT_EQ(report->value("PRIORITY", ""), std::to_string(kWarn));
    // Once, and logging goes on after it.
    auto all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), report->value("MESSAGE", "")), 1);
    auto counted = std::find(all.begin(), all.end(), report->value("MESSAGE", ""));
    auto resumed = std::find_if(all.begin(), all.end(), [](const std::string& m) {
      return m.rfind("Received Fluvio request: {\"id\":11,", 0) == 0;
    });
    EXPECT_LT(counted, resumed);
    EXPECT_NE(resumed, all.end());
  }

  // Stopped again, with commands coming in: SIGTERM ends the daemon as it
  // does with a journal that reads (one wait for the journal, the loops'
  // ends, the 2 s pause); the guard is for a hang, not a timing check.
  stop_journal();
  commands(12, 21);
  records(kEventTopic, 14, 20s);
  EXPECT_EQ(stop_daemon(SIGTERM, 15s), "exit 0");
}

}  // namespace
