// ErrorCode: the error value the cluster puts into its responses, an int16
// code followed by a payload for some codes. 61 variants; the default is
// None (code 0, success). The daemon only reads error codes: the codec has a
// decoder and a size, and the encoder that simulated peers need lives with
// test code (ReverseCodec<ErrorCode>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/codec/record.hpp"

namespace fluvio::codec {

enum class SmartModuleKind : std::uint8_t {
  Filter = 0,
  Map = 1,
  ArrayMap = 2,
  Aggregate = 3,
  FilterMap = 4,
  Join = 5,
  Generic = 6,
};
template <>
struct EnumInfo<SmartModuleKind> {
  using Tag = std::uint8_t;
  static constexpr std::string_view kName = "SmartModuleKind";
  static constexpr const char* kTarget = target::kErrorCode;
  static constexpr std::array kVariants = {
      EnumVariant<SmartModuleKind>{SmartModuleKind::Filter, "Filter"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::Map, "Map"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::ArrayMap, "ArrayMap"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::Aggregate, "Aggregate"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::FilterMap, "FilterMap"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::Join, "Join"},
      EnumVariant<SmartModuleKind>{SmartModuleKind::Generic, "Generic"}};
};

// Payload of SmartModuleRuntimeError (6004).
struct SmartModuleTransformRuntimeError {
  static constexpr std::string_view kName = "SmartModuleTransformRuntimeError";
  std::string hint;
  std::int64_t offset = 0;
  SmartModuleKind kind = SmartModuleKind::Filter;
  std::optional<RecordBytes> record_key;
  RecordBytes record_value;

  static constexpr auto fields() {
    using S = SmartModuleTransformRuntimeError;
    return std::tuple{Field<&S::hint>{"hint"}, Field<&S::offset>{"offset"}, Field<&S::kind>{"kind"},
                      Field<&S::record_key>{"record_key"}, Field<&S::record_value>{"record_value"}};
  }
  // hint, then the SmartModule's kind, the offset, and key and value as text
  // (or "Binary: N bytes"; "NULL" for no key).
  std::string display() const;
  friend bool operator==(const SmartModuleTransformRuntimeError&,
                         const SmartModuleTransformRuntimeError&) = default;
};

// Payload of SmartModuleInitError (6006).
struct SmartModuleInitRuntimeError {
  static constexpr std::string_view kName = "SmartModuleInitRuntimeError";
  std::string hint;
  static constexpr auto fields() {
    return std::tuple{Field<&SmartModuleInitRuntimeError::hint>{"hint"}};
  }
  std::string display() const { return hint + "\n\nSmartModule Init Error: \n"; }
  friend bool operator==(const SmartModuleInitRuntimeError&,
                         const SmartModuleInitRuntimeError&) = default;
};

// The codes, named as their variants.
enum class ErrorKind : std::int16_t {
  UnknownServerError = -1,
  None = 0,
  Other = 2,
  OffsetOutOfRange = 1,
  NotLeaderForPartition = 6,
  RequestTimedOut = 7,
  MessageTooLarge = 10,
  PermissionDenied = 13,
  StorageError = 56,
  InvalidCreateRequest = 60,
  InvalidDeleteRequest = 61,
  OffsetEvicted = 71,
  SpuError = 1000,
  SpuRegisterationFailed = 1001,
  SpuOffline = 1002,
  SpuNotFound = 1003,
  SpuAlreadyExists = 1004,
  TopicError = 2000,
  TopicNotFound = 2001,
  TopicAlreadyExists = 2002,
  TopicPendingInitialization = 2003,
  TopicInvalidConfiguration = 2004,
  TopicNotProvisioned = 2005,
  TopicInvalidName = 2006,
  TopicDeleted = 2007,
  TopicInvalidReplicaType = 2008,
  PartitionPendingInitialization = 3000,
  PartitionNotLeader = 3001,
  FetchSessionNotFoud = 3002,
  OffsetFlushRequestError = 3003,
  OffsetManagementDisabled = 3004,
  ManagedConnectorError = 5000,
  ManagedConnectorNotFound = 5001,
  ManagedConnectorAlreadyExists = 5002,
  SmartModuleError = 6000,
  SmartModuleNotFound = 6001,
  SmartModuleInvalid = 6002,
  SmartModuleInvalidExports = 6003,
  SmartModuleRuntimeError = 6004,
  SmartModuleChainInitError = 6005,
  SmartModuleInitError = 6006,
  SmartModuleLookBackError = 6007,
  SmartModuleMemoryLimitExceeded = 6008,
  TableFormatError = 7000,
  TableFormatNotFound = 7001,
  TableFormatAlreadyExists = 7002,
  DerivedStreamObjectError = 8000,
  DerivedStreamNotFound = 8001,
  DerivedStreamJoinFetchError = 8002,
  DerivedStreamInvalid = 8003,
  CompressionError = 9000,
  DeduplicationSmartModuleNotLoaded = 10000,
  DeduplicationSmartModuleNameInvalid = 10001,
  MirrorNotFound = 11001,
  MirrorAlreadyExists = 11002,
  MirrorProduceFromHome = 11003,
  MirrorDeleteFromRemote = 11004,
  MirrorInvalidType = 11005,
  MirrorProduceFromRemoteNotAllowed = 11006,
  SystemSpecDeletionAttempt = 12001,
  SystemSpecUpdatingAttempt = 12002,
};

// Named payload fields of the variants that have them.
namespace error_payload {
struct RequestTimedOut {
  std::uint64_t timeout_ms = 0;
  RequestKind kind = RequestKind::Produce;
  friend bool operator==(const RequestTimedOut&, const RequestTimedOut&) = default;
};
struct OffsetEvicted {
  std::int64_t offset = 0;
  std::int64_t next_available = 0;
  friend bool operator==(const OffsetEvicted&, const OffsetEvicted&) = default;
};
struct Name {  // SmartModuleNotFound
  std::string name;
  friend bool operator==(const Name&, const Name&) = default;
};
struct Invalid {  // SmartModuleInvalid
  std::string error;
  std::optional<std::string> name;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct InvalidExports {  // SmartModuleInvalidExports
  std::string error;
  std::string kind;
  friend bool operator==(const InvalidExports&, const InvalidExports&) = default;
};
struct MemoryLimit {  // SmartModuleMemoryLimitExceeded
  std::uint64_t requested = 0;
  std::uint64_t max = 0;
  friend bool operator==(const MemoryLimit&, const MemoryLimit&) = default;
};
struct SystemSpec {  // SystemSpecDeletionAttempt, SystemSpecUpdatingAttempt
  std::string kind;
  std::string name;
  friend bool operator==(const SystemSpec&, const SystemSpec&) = default;
};
}  // namespace error_payload

class ErrorCode {
 public:
  // A single text payload (Other, OffsetFlushRequestError, ...) is a string.
  using Payload = std::variant<std::monostate, std::string, error_payload::RequestTimedOut,
                               error_payload::OffsetEvicted, error_payload::Name,
                               error_payload::Invalid, error_payload::InvalidExports,
                               SmartModuleTransformRuntimeError, SmartModuleInitRuntimeError,
                               error_payload::MemoryLimit, error_payload::SystemSpec>;

  ErrorCode() = default;
  // A variant with the payload its code takes (std::monostate for none).
  // The payload must be the one of the table; a mismatch is a programming
  // error.
  ErrorCode(ErrorKind kind, Payload payload = {});

  static ErrorCode none() { return {}; }
  static ErrorCode other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  static ErrorCode offset_flush_request_error(std::string text) {
    return {ErrorKind::OffsetFlushRequestError, std::move(text)};
  }

  ErrorKind kind() const { return kind_; }
  std::int16_t code() const { return static_cast<std::int16_t>(kind_); }
  bool is_none() const { return kind_ == ErrorKind::None; }
  bool is_error() const { return !is_none(); }
  const Payload& payload() const { return payload_; }
  // The payload as T, or nullptr when it holds another alternative.
  template <class T>
  const T* payload_as() const {
    return std::get_if<T>(&payload_);
  }

  // The variant's name ("TopicNotFound").
  std::string_view name() const;
  std::string display() const;
  std::string debug() const;

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  ErrorKind kind_ = ErrorKind::None;
  Payload payload_;
};

// The variants in declaration order (61), for tests and simulated peers.
std::span<const ErrorKind> all_error_kinds();
// The payload alternative index (in ErrorCode::Payload) a code carries.
std::size_t error_payload_index(ErrorKind kind);

Result<ErrorCode> decode_error_code(Reader& r, ApiVersion ver);
std::size_t error_code_write_size(const ErrorCode& e);
inline std::string error_code_display(const ErrorCode& e) { return e.display(); }

template <>
struct Codec<ErrorCode> {
  static std::size_t size(const ErrorCode& e, ApiVersion) { return error_code_write_size(e); }
  static Status decode(ErrorCode& e, Reader& r, ApiVersion ver) {
    auto d = decode_error_code(r, ver);
    BRISK_TRY(d);
    e = std::move(*d);
    return {};
  }
  // Only simulated peers write error codes; the direction is theirs.
  template <class E = ErrorCode>
  static Status encode(const E& e, Writer& w, ApiVersion ver) {
    return ReverseCodec<E>::encode(e, w, ver);
  }
  static void debug(DebugOut& out, const ErrorCode& e);
};

}  // namespace fluvio::codec
