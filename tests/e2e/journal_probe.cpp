// Logs a fixed set of records through the journal sink, as the daemon does,
// and prints "<case> <CODE_LINE>" for each so that a test can match them up
// with what the journal received.
#include <cstdio>
#include <string>

#include "platform/journal.hpp"
#include "platform/log.hpp"

int main() {
  auto sink = platform::JournalSink::open();
  if (!sink) {
    std::fprintf(stderr, "Error: %s\n", sink.error().debug().c_str());
    return 1;
  }
  platform::log::set_sink(*sink);
  using platform::log::Fields;
  const char* target = "brisk_core::probe";

  // One line per record: the printed __LINE__ is then the record's CODE_LINE.
  // clang-format off
  BRISK_ERROR_F(target, (Fields{{"case", "level"}}), "probe error"); std::printf("error %d\n", __LINE__);
  BRISK_WARN_F(target, (Fields{{"case", "level"}}), "probe warn"); std::printf("warn %d\n", __LINE__);
  BRISK_INFO_F(target, (Fields{{"case", "level"}}), "probe info"); std::printf("info %d\n", __LINE__);
  BRISK_DEBUG_F(target, (Fields{{"case", "level"}}), "probe debug"); std::printf("debug %d\n", __LINE__);
  BRISK_TRACE_F(target, (Fields{{"case", "level"}}), "probe trace"); std::printf("trace %d\n", __LINE__);
  BRISK_INFO_F(target, (Fields{{"case", "names"}, {"topic", "corvale-hems-event"}, {"spu.id", "5"}}), "probe names"); std::printf("names %d\n", __LINE__);
  // Outside text with line feeds, trying to start fields of its own.
  BRISK_WARN_F(target, (Fields{{"case", "inject"}, {"reply", "ok\nFCASE=forged\nPRIORITY=0"}}), "first line\nPRIORITY=0\nINJECTED=yes"); std::printf("inject %d\n", __LINE__);
  // Far larger than one datagram: goes as a memfd.
  BRISK_INFO_F(target, (Fields{{"case", "big"}}), "{}", std::string(1 << 20, 'x') + "end"); std::printf("big %d\n", __LINE__);
  // clang-format on
  return 0;
}
