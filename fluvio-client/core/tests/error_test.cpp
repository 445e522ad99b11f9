/*
 * Pins the texts of the client's errors, which callers see in three forms: the display text, the
 * debug form and the chain of causes. One table compares the three forms for errors built by
 * FluvioClientError's factory functions. The other two tests cover the platform version error,
 * whose display has several lines, and AnyError, which wraps a message, a client error or a
 * transport error.
 */
#include "fluvio/core/error.hpp"

#include <gtest/gtest.h>

namespace core_test {
namespace {

using fluvio::core::AnyError;
using fluvio::core::FluvioClientError;
using fluvio::core::NestedError;
using fluvio::transport::TransportError;
using platform::IoError;
using platform::IoKind;

// Its three texts all differ, so an expected string shows which method it came from: display()
// follows "Producer error: ", debug() goes inside "Producer(...)", and source_chain() is added
// after the display text in the causes.
struct FakeProducerError : NestedError {
  std::string display() const override { return "Flush timeout"; }
  std::string debug() const override { return "FlushTimeout"; }
  std::vector<std::string> source_chain() const override { return {"inner cause"}; }
};

TEST(ClientError, TextsDebugFormsAndCauses) {
  const IoError timeout = IoError::custom(
      IoKind::TimedOut, "timed out searching metadata Partition failed due to timeout: 60000 ms");
  // This error has two texts. The one given here, with the target, is displayed after "Socket io
  // "; the shorter one of errno 111 shows up as the innermost cause.
  const TransportError refused = TransportError::io(
      IoError::from_errno(111), "Connection refused (os error 111), can't connect to :9003");
  // The causes run from the outermost wrapped error to the innermost and leave out the error
  // itself. An Io error is displayed exactly as the error it wraps, and so lists no cause. For a
  // partition, the display joins topic and number with a hyphen, "brisk-commands-dev" and 3 giving
  // "brisk-commands-dev-3", while the debug form keeps them apart.
  struct Case {
    FluvioClientError error;
    std::string display;
    std::string debug;
    std::vector<std::string> causes;
  } cases[] = {
      {FluvioClientError::io(timeout), timeout.display(), "Io(" + timeout.debug() + ")", {}},
      {FluvioClientError::topic_not_found("brisk-commands"),
       "Topic not found: brisk-commands",
       "TopicNotFound(\"brisk-commands\")",
       {}},
      {FluvioClientError::partition_not_found("brisk-commands-dev", 3),
       "Partition not found: brisk-commands-dev-3",
       "PartitionNotFound(\"brisk-commands-dev\", 3)",
       {}},
      {FluvioClientError::spu_not_found(-1), "Spu not found: -1", "SPUNotFound(-1)", {}},
      {FluvioClientError::socket(refused),
       "Socket error: Socket io Connection refused (os error 111), can't connect to :9003",
       "Socket(" + refused.debug() + ")",
       {"Socket io Connection refused (os error 111), can't connect to :9003",
        "Connection refused (os error 111)"}},
      {FluvioClientError::socket(TransportError::socket_closed()),
       "Socket error: Socket closed",
       "Socket(SocketClosed)",
       {"Socket closed"}},
      {FluvioClientError::consumer_config("Missing required config option: topic"),
       "Consumer config error: Missing required config option: topic",
       "ConsumerConfig(\"Missing required config option: topic\")",
       {}},
      {FluvioClientError::producer(std::make_shared<FakeProducerError>()),
       "Producer error: Flush timeout",
       "Producer(FlushTimeout)",
       {"Flush timeout", "inner cause"}},
      {FluvioClientError::topic_producer_config_builder(std::make_shared<FakeProducerError>()),
       "Error building producer config: Flush timeout",
       "TopicProducerConfigBuilder(FlushTimeout)",
       {"Flush timeout", "inner cause"}},
      {FluvioClientError::compression(fluvio::codec::CompressionError::unknown_format("x")),
       "Compression error: " + fluvio::codec::CompressionError::unknown_format("x").display(),
       "Compression(" + fluvio::codec::CompressionError::unknown_format("x").debug() + ")",
       {fluvio::codec::CompressionError::unknown_format("x").display()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source_chain(), c.causes) << c.display;
  }
}

TEST(ClientError, MinimumPlatformVersionNamesTheVersionsAndNoCommand) {
  auto e = FluvioClientError::minimum_platform_version(*platform::SemVer::parse("0.8.1"),
                                                       *platform::SemVer::parse("0.9.0"));
  const std::string text = e.display();
  const auto first = text.substr(0, text.find('\n'));
  EXPECT_EQ(
      first,
      "Cluster (with platform version 0.8.1) is older than the minimum required version 0.9.0");
  // A display text without a line break would make find return npos and substr throw, so the test
  // also fails if the hint is missing.
  const auto hint = text.substr(text.find('\n'));
  EXPECT_NE(hint.find("0.8.1"), std::string::npos);
  EXPECT_EQ(text.find("curl"), std::string::npos);
  EXPECT_EQ(text.find("://"), std::string::npos);
  EXPECT_EQ(e.debug(),
            "MinimumPlatformVersion { cluster_version: Version { major: 0, minor: 8, patch: 1 }, "
            "client_minimum_version: Version { major: 0, minor: 9, patch: 0 } }");
  EXPECT_TRUE(e.source_chain().empty());
}

TEST(ClientError, GeneralErrorShowsWhatItWraps) {
  auto plain = AnyError::msg("versions are not compatible");
  EXPECT_EQ(plain.display(), "versions are not compatible");
  EXPECT_TRUE(plain.source_chain().empty());
  auto wrapped = AnyError::client(FluvioClientError::socket(TransportError::socket_stale()));
  EXPECT_EQ(wrapped.display(), "Socket error: Socket is stale");
  // The chain of a wrapped client error starts with that error's own text, so it is one longer
  // than the chain the client error gives by itself.
  EXPECT_EQ(wrapped.source_chain(),
            (std::vector<std::string>{"Socket error: Socket is stale", "Socket is stale"}));
  auto transport = AnyError::transport(TransportError::socket_closed());
  EXPECT_EQ(transport.display(), "Socket closed");
  // The debug form is the transport error's own, with no wrapper name around it.
  EXPECT_EQ(transport.debug(), "SocketClosed");
}

}  // namespace
}  // namespace core_test
