/*
 * Builds the client's errors and renders them as display text, as debug text and as a list of
 * causes with the outermost first. Each factory fills only the members its kind uses, and the
 * switches read those back by kind without checking, so kind and payload must always agree.
 * AnyError holds a client error, a transport error or a plain message and forwards to whichever it
 * has.
 */
#include "fluvio/core/error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "fluvio/codec/api_versions.hpp"
#include "platform/debug.hpp"

namespace fluvio::core {

using platform::debug_str;
using platform::debug_tuple;

// Strings go to `text_` and every other type into the `payload_` variant, chosen at compile time.
// Accessors such as nested() find a payload by its type, so a kind's factory and its readers must
// use the same one.
template <class P>
FluvioClientError FluvioClientError::carrying(Kind k, P payload) {
  FluvioClientError out(k);
  if constexpr (std::is_same_v<P, std::string>) {
    out.text_ = std::move(payload);
  } else {
    out.payload_ = std::move(payload);
  }
  return out;
}

FluvioClientError FluvioClientError::io(platform::IoError e) {
  return carrying(Kind::Io, std::move(e));
}

FluvioClientError FluvioClientError::topic_not_found(std::string topic) {
  return carrying(Kind::TopicNotFound, std::move(topic));
}

// Carries two values, so it fills the members directly. Partition numbers use the unsigned member,
// SPU ids the signed one.
FluvioClientError FluvioClientError::partition_not_found(std::string topic,
                                                         std::uint32_t partition) {
  FluvioClientError out(Kind::PartitionNotFound);
  out.text_ = std::move(topic);
  out.number_u_ = partition;
  return out;
}

FluvioClientError FluvioClientError::spu_not_found(std::int32_t id) {
  FluvioClientError out(Kind::SPUNotFound);
  out.number_i_ = id;
  return out;
}

FluvioClientError FluvioClientError::socket(transport::TransportError e) {
  return carrying(Kind::Socket, std::move(e));
}

// Both arguments have the same type, so swapping them compiles and would only show in the message:
// the cluster's version comes first.
FluvioClientError FluvioClientError::minimum_platform_version(
    platform::SemVer cluster_version, platform::SemVer client_minimum_version) {
  FluvioClientError out(Kind::MinimumPlatformVersion);
  out.cluster_version_ = std::move(cluster_version);
  out.client_minimum_version_ = std::move(client_minimum_version);
  return out;
}

FluvioClientError FluvioClientError::consumer_config(std::string text) {
  return carrying(Kind::ConsumerConfig, std::move(text));
}

// `e` must not be null, since display(), debug() and source_chain() dereference it for this kind
// and for TopicProducerConfigBuilder.
FluvioClientError FluvioClientError::producer(std::shared_ptr<const NestedError> e) {
  return carrying(Kind::Producer, std::move(e));
}

FluvioClientError FluvioClientError::topic_producer_config_builder(
    std::shared_ptr<const NestedError> e) {
  return carrying(Kind::TopicProducerConfigBuilder, std::move(e));
}

FluvioClientError FluvioClientError::compression(codec::CompressionError e) {
  return carrying(Kind::Compression, std::move(e));
}

// Null when the payload is of another type, or when the stored pointer is itself null. The result
// is borrowed: it stays valid only while this error or another holder keeps the nested one alive.
const NestedError* FluvioClientError::nested() const {
  auto* p = std::get_if<std::shared_ptr<const NestedError>>(&payload_);
  return p ? p->get() : nullptr;
}

// There is no default case, so a kind added without a line here would display as an empty string.
// Topic "orders" with partition 3 reads "Partition not found: orders-3".
std::string FluvioClientError::display() const {
  switch (kind_) {
    case Kind::Io: return io_error()->display();
    case Kind::TopicNotFound: return "Topic not found: " + text_;
    case Kind::PartitionNotFound:
      return fmt::format("Partition not found: {}-{}", text_, number_u_);
    case Kind::SPUNotFound: return fmt::format("Spu not found: {}", number_i_);
    case Kind::Socket: return "Socket error: " + transport_error()->display();
    case Kind::MinimumPlatformVersion: {
      // The first line is the one people and scripts look for; the hint
      // names the version to install and nothing to run.
      const std::string cluster = cluster_version_.to_string();
      // The cluster's version fills the first and last slots, the client's minimum the middle one.
      // A 0.8.0 cluster against a 0.9.0 minimum is told to install CLI 0.8.0.
      return fmt::format(
          "Cluster (with platform version {}) is older than the minimum required version {}\n"
          "To interact with this cluster, please install the matching CLI version: {}\n",
          cluster, client_minimum_version_.to_string(), cluster);
    }
    case Kind::ConsumerConfig: return "Consumer config error: " + text_;
    case Kind::Producer: return "Producer error: " + nested()->display();
    case Kind::TopicProducerConfigBuilder:
      return "Error building producer config: " + nested()->display();
    case Kind::Compression: return "Compression error: " + compression_error()->display();
  }
  return {};
}

// Topic names and messages go through debug_str, numbers are written as they are. Only the version
// kind names its fields; the others list theirs by position.
std::string FluvioClientError::debug() const {
  switch (kind_) {
    case Kind::Io: return debug_tuple("Io", {io_error()->debug()});
    case Kind::TopicNotFound: return debug_tuple("TopicNotFound", {debug_str(text_)});
    case Kind::PartitionNotFound:
      return debug_tuple("PartitionNotFound", {debug_str(text_), std::to_string(number_u_)});
    case Kind::SPUNotFound: return debug_tuple("SPUNotFound", {std::to_string(number_i_)});
    case Kind::Socket: return debug_tuple("Socket", {transport_error()->debug()});
    case Kind::MinimumPlatformVersion:
      return platform::DebugStruct("MinimumPlatformVersion")
          .field("cluster_version", codec::debug_string(cluster_version_))
          .field("client_minimum_version", codec::debug_string(client_minimum_version_))
          .finish();
    case Kind::ConsumerConfig: return debug_tuple("ConsumerConfig", {debug_str(text_)});
    case Kind::Producer: return debug_tuple("Producer", {nested()->debug()});
    case Kind::TopicProducerConfigBuilder:
      return debug_tuple("TopicProducerConfigBuilder", {nested()->debug()});
    case Kind::Compression: return debug_tuple("Compression", {compression_error()->debug()});
  }
  return {};
}

namespace {
// Begins with the transport error's own text, then adds the I/O error beneath it if there is one,
// so the result has one or two entries.
std::vector<std::string> transport_chain(const transport::TransportError& e) {
  std::vector<std::string> out{e.display()};
  if (const auto* io = e.source()) out.push_back(io->display());
  return out;
}
}  // namespace

// Leaves out this error's own text and starts at its first cause; AnyError::source_chain() puts
// that text in front. Io falls to the default and lists nothing, because its display is already
// the I/O error's own text.
std::vector<std::string> FluvioClientError::source_chain() const {
  switch (kind_) {
    case Kind::Socket: return transport_chain(*transport_error());
    case Kind::Producer:
    case Kind::TopicProducerConfigBuilder: {
      std::vector<std::string> out{nested()->display()};
      // The nested error's causes follow its own text, which keeps the order from outermost to
      // innermost.
      for (auto& s : nested()->source_chain()) out.push_back(std::move(s));
      return out;
    }
    case Kind::Compression: {
      std::vector<std::string> out{compression_error()->display()};
      // Only a compression error that holds an I/O error has a second level to report.
      if (const auto* io = std::get_if<platform::IoError>(&compression_error()->error))
        out.push_back(io->display());
      return out;
    }
    default: return {};
  }
}

// A plain message is a std::string without a display() of its own, so it is returned as it stands.
// The choice must be made at compile time, because the other branch would not compile for a
// string.
std::string AnyError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>)
          return e;
        else
          return e.display();
      },
      *inner_);
}

// Differs from display() for a plain message too: the text goes through debug_str here.
std::string AnyError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>)
          return debug_str(e);
        else
          return e.debug();
      },
      *inner_);
}

// Unlike the client error's own chain, this one includes the outermost text. A client Socket error
// over a transport error with an I/O source gives three entries: "Socket error: ..." first, then
// the transport text, then the I/O text. A plain message gives an empty list.
std::vector<std::string> AnyError::source_chain() const {
  if (const auto* t = transport_error()) return transport_chain(*t);
  if (const auto* c = client_error()) {
    std::vector<std::string> out{c->display()};
    for (auto& s : c->source_chain()) out.push_back(std::move(s));
    return out;
  }
  return {};
}

}  // namespace fluvio::core
