// The cluster connection loop: a warning and a growing wait per failed
// attempt, with the wait shown as a single-precision number that always has
// a fractional digit.
#include "brisk_fluvio/connect.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log_capture.hpp"

using namespace brisk_fluvio;
using namespace std::chrono_literals;
using platform::Duration;

namespace {

TEST(RetrySecsText, ShortestSinglePrecisionFormWithAFraction) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {{2, 0}, "2.0"},
      {{2, 317'000'000}, "2.317"},
      {{86'400, 0}, "86400.0"},
      {{4, 500'000'000}, "4.5"},
      {{11, 499'000'000}, "11.499"},
      // 16777217 s has no single-precision form of its own: it reads as 16777216.
      {{16'777'217, 0}, "16777216.0"},
      {{0, 1'000'000}, "0.001"},
      // Seconds and the nanoseconds' fraction are added in single precision,
      // which puts these waits one step off their three-decimal form.
      {{2, 97'000'000}, "2.0970001"},
      {{2, 143'000'000}, "2.1430001"},
      {{4, 181'000'000}, "4.1809998"},
      {{8, 263'000'000}, "8.2630005"},
  };
  for (const auto& [d, text] : cases)
    EXPECT_EQ(retry_secs_text(d), text) << d.secs << "s " << d.nanos;
}

class NoLink : public ClusterLink {
  boost::asio::awaitable<platform::Result<void, FluvioLinkError>> send_message(
      std::string, std::string) override {
    co_return platform::Result<void, FluvioLinkError>();
  }
  boost::asio::awaitable<platform::Result<std::unique_ptr<CommandStream>, FluvioLinkError>>
  open_command_stream() override {
    co_return platform::unexpected(FluvioLinkError::consumer("none"));
  }
};

TEST(ConnectWithRetries, WarnsAndWaitsLongerAfterEachFailureUntilConnected) {
  auto logs = platform::log::CaptureSink::install();
  std::vector<std::string> addresses;
  std::vector<std::chrono::nanoseconds> waits;
  auto link = std::make_shared<NoLink>();
  auto got = connect_with_retries(
      "127.0.0.1:9003",
      [&](const std::string& addr) -> platform::Result<std::shared_ptr<ClusterLink>, std::string> {
        addresses.push_back(addr);
        if (addresses.size() < 3) {
          return platform::unexpected(
              std::string("Connection refused (os error 111), can't connect "
                          "to 127.0.0.1:9003"));
        }
        return std::shared_ptr<ClusterLink>(link);
      },
      [&](std::chrono::nanoseconds d) { waits.push_back(d); });
  EXPECT_EQ(got, link);
  EXPECT_EQ(addresses, std::vector<std::string>(3, "127.0.0.1:9003"));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 2000ms);
  EXPECT_LE(waits[0], 2500ms);
  EXPECT_GE(waits[1], 4000ms);
  EXPECT_LE(waits[1], 5500ms);
  auto records = logs->records();
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r.level, platform::log::Level::Warn);
    EXPECT_EQ(r.target, "brisk_fluvio");
    const Duration d{std::uint64_t(waits[i].count() / 1'000'000'000),
                     std::uint32_t(waits[i].count() % 1'000'000'000)};
    EXPECT_EQ(r.message,
              "Failed to connect to Fluvio at 127.0.0.1:9003, retrying in " + retry_secs_text(d) +
                  ": Connection refused (os error 111), can't connect to 127.0.0.1:9003");
  }
}

}  // namespace
