// The client's errors: FluvioClientError, the failures of its public
// operations, and AnyError, the general error object that connect_cluster
// and the metadata start hand out, which shows the text of what it wraps.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fluvio/codec/compression.hpp"
#include "fluvio/transport/error.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "platform/semver.hpp"

namespace fluvio::core {

// An error of a layer above the client (the producer's errors), seen through
// its text forms and its own chain of causes. The producer wraps its error
// types in one of these to put them into a FluvioClientError.
class NestedError {
 public:
  virtual ~NestedError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The texts of its causes, nearest first.
  virtual std::vector<std::string> source_chain() const { return {}; }
};

class FluvioClientError {
 public:
  // In declaration order.
  enum class Kind {
    Io,
    TopicNotFound,
    PartitionNotFound,
    SPUNotFound,
    Socket,
    MinimumPlatformVersion,
    ConsumerConfig,
    Producer,
    TopicProducerConfigBuilder,
    Compression,
  };

  static FluvioClientError io(platform::IoError e);
  static FluvioClientError topic_not_found(std::string topic);
  static FluvioClientError partition_not_found(std::string topic, std::uint32_t partition);
  static FluvioClientError spu_not_found(std::int32_t id);
  static FluvioClientError socket(transport::TransportError e);
  static FluvioClientError minimum_platform_version(platform::SemVer cluster_version,
                                                    platform::SemVer client_minimum_version);
  static FluvioClientError consumer_config(std::string text);
  static FluvioClientError producer(std::shared_ptr<const NestedError> e);
  static FluvioClientError topic_producer_config_builder(std::shared_ptr<const NestedError> e);
  static FluvioClientError compression(codec::CompressionError e);

  Kind kind() const { return kind_; }
  // The payloads; each is set only for its own variants.
  const platform::IoError* io_error() const { return std::get_if<platform::IoError>(&payload_); }
  const transport::TransportError* transport_error() const {
    return std::get_if<transport::TransportError>(&payload_);
  }
  const codec::CompressionError* compression_error() const {
    return std::get_if<codec::CompressionError>(&payload_);
  }
  const NestedError* nested() const;
  // Topic of TopicNotFound and PartitionNotFound; text of ConsumerConfig.
  const std::string& text() const { return text_; }
  std::uint32_t partition() const { return number_u_; }
  std::int32_t spu_id() const { return number_i_; }
  const platform::SemVer& cluster_version() const { return cluster_version_; }
  const platform::SemVer& client_minimum_version() const { return client_minimum_version_; }

  // "Topic not found: t", "Socket error: Socket closed", ...
  std::string display() const;
  // The derived form: TopicNotFound("t"), PartitionNotFound("t", 3),
  // MinimumPlatformVersion { cluster_version: ..., client_minimum_version: ... }
  std::string debug() const;
  // The texts of the causes, nearest first: Socket, Producer,
  // TopicProducerConfigBuilder and Compression have their payload as cause;
  // Io is transparent (its I/O error's own causes, which it has none of);
  // the others have none.
  std::vector<std::string> source_chain() const;

 private:
  explicit FluvioClientError(Kind k) : kind_(k) {}
  // One error of kind `k` whose only content is `payload` (a cause or a name).
  template <class P>
  static FluvioClientError carrying(Kind k, P payload);
  Kind kind_;
  std::variant<std::monostate, platform::IoError, transport::TransportError,
               codec::CompressionError, std::shared_ptr<const NestedError>>
      payload_;
  std::string text_;
  std::uint32_t number_u_ = 0;
  std::int32_t number_i_ = 0;
  platform::SemVer cluster_version_;
  platform::SemVer client_minimum_version_;
};

template <class T>
using ClientResult = platform::Result<T, FluvioClientError>;

// The general error object: it wraps one underlying error and shows as that
// error's text; the underlying error is its first cause.
class AnyError {
 public:
  using Inner = std::variant<std::string, transport::TransportError, FluvioClientError>;

  static AnyError msg(std::string text) { return AnyError(Inner(std::move(text))); }
  static AnyError transport(transport::TransportError e) { return AnyError(Inner(std::move(e))); }
  static AnyError client(FluvioClientError e) { return AnyError(Inner(std::move(e))); }

  const Inner& inner() const { return *inner_; }
  const transport::TransportError* transport_error() const {
    return std::get_if<transport::TransportError>(inner_.get());
  }
  const FluvioClientError* client_error() const {
    return std::get_if<FluvioClientError>(inner_.get());
  }
  // A plain-text error's text.
  const std::string* message() const { return std::get_if<std::string>(inner_.get()); }

  std::string display() const;
  std::string debug() const;
  // The wrapped error's text, then its own causes.
  std::vector<std::string> source_chain() const;

 private:
  explicit AnyError(Inner inner) : inner_(std::make_shared<const Inner>(std::move(inner))) {}
  // Shared and never changed: the error moves as one pointer through the
  // results that carry it.
  std::shared_ptr<const Inner> inner_;
};

template <class T>
using AnyResult = platform::Result<T, AnyError>;

}  // namespace fluvio::core
