/*
 * Decodes error codes with their payloads, sizes them and renders them as text, driven by one
 * constant table. A row of kTable ties a code to its name, its text and the shape of its payload.
 * decode_error_code finds the row by code and reads the payload its shape calls for, and display()
 * picks the payload to format by the same shape. The debug form and error_code_write_size go by
 * the payload's own type instead, so a new payload type has to be added to the enum, both switches
 * and those two visitors together.
 */
#include "fluvio/codec/error_code.hpp"

#include <array>
#include <cassert>

namespace fluvio::codec {

namespace {

// The payload alternative of each code (its index in ErrorCode::Payload).
enum Shape : std::size_t {
  // These values are compared with payload_.index(), so they must follow the order of the
  // variant's alternatives. An alternative inserted in the middle shifts each later number.
  kUnit = 0,
  kText = 1,
  kTimedOut = 2,
  kEvicted = 3,
  kName = 4,
  kInvalid = 5,
  kInvalidExports = 6,
  kTransform = 7,
  kInit = 8,
  kMemoryLimit = 9,
  kSystemSpec = 10,
};

// One row per error kind. The shape decides how the other parts are used: which payload is read
// from the wire, which one the constructor expects and how text is turned into a message.
struct Entry {
  ErrorKind kind;
  std::string_view name;
  // The text form; for payload variants the fixed text around the payload
  // is formatted in display() below.
  std::string_view text;
  // Must agree with the payload that the code carries on the wire, since the decoder reads exactly
  // what this shape lists and would otherwise leave the reader at the wrong place for the next
  // field.
  Shape shape;
};

using K = ErrorKind;
// The row count is fixed in the type: a row too many fails to compile, but a row too few leaves a
// zeroed one at the end, so change the 61 here and in the arrays below along with the rows. The
// text column has three uses: a finished message for kUnit, a format string for kText, and the
// closing verb for kSystemSpec. For the other shapes display() has its own wording, so editing
// their text here doesn't change the message.
constexpr std::array<Entry, 61> kTable = {{
    {K::UnknownServerError, "UnknownServerError", "An unknown server error occurred", kUnit},
    {K::None, "None", "ErrorCode indicated success. If you see this it is likely a bug.", kUnit},
    {K::Other, "Other", "Other error: {}", kText},
    {K::OffsetOutOfRange, "OffsetOutOfRange", "Offset out of range", kUnit},
    {K::NotLeaderForPartition, "NotLeaderForPartition",
     "the given SPU is not the leader for the partition", kUnit},
    {K::RequestTimedOut, "RequestTimedOut", "", kTimedOut},
    {K::MessageTooLarge, "MessageTooLarge", "the message is too large to send", kUnit},
    {K::PermissionDenied, "PermissionDenied", "permission denied", kUnit},
    {K::StorageError, "StorageError", "a storage error occurred", kUnit},
    {K::InvalidCreateRequest, "InvalidCreateRequest", "invalid create request", kUnit},
    {K::InvalidDeleteRequest, "InvalidDeleteRequest", "invalid Delete request", kUnit},
    {K::OffsetEvicted, "OffsetEvicted", "", kEvicted},
    {K::SpuError, "SpuError", "an error occurred on the SPU", kUnit},
    {K::SpuRegisterationFailed, "SpuRegisterationFailed", "failed to register an SPU", kUnit},
    {K::SpuOffline, "SpuOffline", "the SPU is offline", kUnit},
    {K::SpuNotFound, "SpuNotFound", "the SPU was not found", kUnit},
    {K::SpuAlreadyExists, "SpuAlreadyExists", "the SPU already exists", kUnit},
    {K::TopicError, "TopicError", "a topic error occurred", kUnit},
    {K::TopicNotFound, "TopicNotFound", "the topic was not found", kUnit},
    {K::TopicAlreadyExists, "TopicAlreadyExists", "the topic already exists", kUnit},
    {K::TopicPendingInitialization, "TopicPendingInitialization",
     "the topic has not been initialized", kUnit},
    {K::TopicInvalidConfiguration, "TopicInvalidConfiguration",
     "the topic configuration is invalid", kUnit},
    {K::TopicNotProvisioned, "TopicNotProvisioned", "the topic is not provisioned", kUnit},
    {K::TopicInvalidName, "TopicInvalidName", "the topic name is invalid", kUnit},
    {K::TopicDeleted, "TopicDeleted", "the topic was deleted", kUnit},
    {K::TopicInvalidReplicaType, "TopicInvalidReplicaType", "the topic has invalid replica type",
     kUnit},
    {K::PartitionPendingInitialization, "PartitionPendingInitialization",
     "the partition is not initialized", kUnit},
    {K::PartitionNotLeader, "PartitionNotLeader", "the partition is not a leader", kUnit},
    {K::FetchSessionNotFoud, "FetchSessionNotFoud", "the fetch session was not found", kUnit},
    {K::OffsetFlushRequestError, "OffsetFlushRequestError", "offset flush error: {}", kText},
    {K::OffsetManagementDisabled, "OffsetManagementDisabled",
     "the offset management is disabled for the stream", kUnit},
    {K::ManagedConnectorError, "ManagedConnectorError",
     "an error occurred while managing a connector", kUnit},
    {K::ManagedConnectorNotFound, "ManagedConnectorNotFound", "the managed connector was not found",
     kUnit},
    {K::ManagedConnectorAlreadyExists, "ManagedConnectorAlreadyExists",
     "an error occurred while managing a connector", kUnit},
    {K::SmartModuleError, "SmartModuleError", "an error occurred while managing a SmartModule",
     kUnit},
    {K::SmartModuleNotFound, "SmartModuleNotFound", "", kName},
    {K::SmartModuleInvalid, "SmartModuleInvalid", "", kInvalid},
    {K::SmartModuleInvalidExports, "SmartModuleInvalidExports", "", kInvalidExports},
    {K::SmartModuleRuntimeError, "SmartModuleRuntimeError", "SmartModule transform error {}",
     kTransform},
    {K::SmartModuleChainInitError, "SmartModuleChainInitError",
     "Error initializing {} SmartModule Chain", kText},
    {K::SmartModuleInitError, "SmartModuleInitError", "SmartModule init error {}", kInit},
    {K::SmartModuleLookBackError, "SmartModuleLookBackError", "SmartModule look_back error: {}",
     kText},
    {K::SmartModuleMemoryLimitExceeded, "SmartModuleMemoryLimitExceeded", "", kMemoryLimit},
    {K::TableFormatError, "TableFormatError", "a tableformat error occurred", kUnit},
    {K::TableFormatNotFound, "TableFormatNotFound", "the tableformat was not found", kUnit},
    {K::TableFormatAlreadyExists, "TableFormatAlreadyExists", "the tableformat already exists",
     kUnit},
    {K::DerivedStreamObjectError, "DerivedStreamObjectError", "DerivedStream object error", kUnit},
    // The text does not show the payload.
    {K::DerivedStreamNotFound, "DerivedStreamNotFound", "the derivedstream was not found", kText},
    {K::DerivedStreamJoinFetchError, "DerivedStreamJoinFetchError",
     "the derivedstream join data cannot be fetched", kUnit},
    {K::DerivedStreamInvalid, "DerivedStreamInvalid", "the derivedstream {} is invalid", kText},
    {K::CompressionError, "CompressionError", "a compression error occurred in the SPU", kUnit},
    {K::DeduplicationSmartModuleNotLoaded, "DeduplicationSmartModuleNotLoaded",
     "Deduplication SmartModule is not loaded into the cluster", kUnit},
    {K::DeduplicationSmartModuleNameInvalid, "DeduplicationSmartModuleNameInvalid",
     "Deduplication SmartModule name is invalid: {}", kText},
    {K::MirrorNotFound, "MirrorNotFound", "the mirror was not found", kUnit},
    {K::MirrorAlreadyExists, "MirrorAlreadyExists", "the mirror already exists", kUnit},
    {K::MirrorProduceFromHome, "MirrorProduceFromHome", "produce from home is not allowed", kUnit},
    {K::MirrorDeleteFromRemote, "MirrorDeleteFromRemote", "delete from remote is not allowed",
     kUnit},
    {K::MirrorInvalidType, "MirrorInvalidType", "the mirror is invalid", kUnit},
    {K::MirrorProduceFromRemoteNotAllowed, "MirrorProduceFromRemoteNotAllowed",
     "produce from remote target is not allowed", kUnit},
    {K::SystemSpecDeletionAttempt, "SystemSpecDeletionAttempt", "deleted", kSystemSpec},
    {K::SystemSpecUpdatingAttempt, "SystemSpecUpdatingAttempt", "updated", kSystemSpec},
}};

// Runs at compile time and keeps the table's order, so the list of kinds can't drift from the
// rows.
constexpr std::array<ErrorKind, 61> make_kinds() {
  std::array<ErrorKind, 61> out{};
  for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].kind;
  return out;
}
// Has static storage, which lets all_error_kinds() hand out a span that stays valid for the whole
// program.
constexpr std::array<ErrorKind, 61> kKinds = make_kinds();

// A linear scan comparing in the 16-bit width of the wire code. The first row with the code wins,
// so codes must be unique in the table. A null result means the code is unknown, which the decoder
// reports as invalid data.
const Entry* find(std::int16_t code) {
  for (const auto& e : kTable) {
    if (static_cast<std::int16_t>(e.kind) == code) return &e;
  }
  return nullptr;
}
// For kinds already held in the program, not for codes off the wire: the kind must have a row, and
// the assert states that rule. Code from outside goes through find(), whose null result can be
// handled.
const Entry& entry(ErrorKind kind) {
  const Entry* e = find(static_cast<std::int16_t>(kind));
  assert(e != nullptr);
  return *e;
}

// Keeps raw record bytes out of the message unless they are valid UTF-8: the two bytes ff fe
// become "Binary: 2 bytes", while the bytes of "abc" are shown as they are.
std::string text_or_binary(std::span<const std::uint8_t> b) {
  if (is_utf8(b.data(), b.size()))
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  return fmt::format("Binary: {} bytes", b.size());
}

}  // namespace

// Puts the hint first, then a blank line and the details of the record that failed. A missing key
// prints as NULL, whereas a key that is present goes through text_or_binary like the value.
std::string SmartModuleTransformRuntimeError::display() const {
  return fmt::format(
      "{}\n\nSmartModule Info: \n    Type: {}\n    Offset: {}\n    Key: {}\n    Value: {}", hint,
      enum_name(kind), offset,
      record_key ? text_or_binary(record_key->span()) : std::string("NULL"),
      text_or_binary(record_value.span()));
}

// The payload's alternative must match the shape in the kind's row. display() takes the payload
// out with std::get by that shape, which throws std::bad_variant_access if the two disagree.
ErrorCode::ErrorCode(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
  assert(payload_.index() == entry(kind).shape);
}

std::span<const ErrorKind> all_error_kinds() { return kKinds; }
// The shape's number doubles as the variant index, so no separate mapping is needed.
std::size_t error_payload_index(ErrorKind kind) { return entry(kind).shape; }

std::string_view ErrorCode::name() const { return entry(kind_).name; }

// Switches on the shape from the table, then fetches the matching alternative. For example, kind
// "topic" and name "a" under SystemSpecDeletionAttempt give "system topic 'a' can only be deleted
// forcibly".
std::string ErrorCode::display() const {
  const Entry& e = entry(kind_);
  namespace P = error_payload;
  switch (e.shape) {
    case kUnit: return std::string(e.text);
    case kText:
      // The one kText kind whose payload stays out of the message; it is still decoded and still
      // appears in the debug form.
      if (kind_ == ErrorKind::DerivedStreamNotFound) return std::string(e.text);
      // The format string comes from the table, so it is parsed at run time rather than checked by
      // the compiler. A kText row may use one {} for the string; a malformed one makes fmt throw
      // when the message is built.
      return fmt::format(fmt::runtime(e.text), std::get<std::string>(payload_));
    case kTimedOut: {
      const auto& p = std::get<P::RequestTimedOut>(payload_);
      return fmt::format("the request '{}' exceeded the timeout {} ms", enum_name(p.kind),
                         p.timeout_ms);
    }
    case kEvicted: {
      const auto& p = std::get<P::OffsetEvicted>(payload_);
      return fmt::format("Offset {} is evicted. The next available is {}", p.offset,
                         p.next_available);
    }
    case kName:
      return fmt::format("SmartModule {} was not found", std::get<P::Name>(payload_).name);
    case kInvalid:
      // Only the error is shown; the optional name that travels with it appears in the debug form.
      return fmt::format("SmartModule is invalid: {}", std::get<P::Invalid>(payload_).error);
    case kInvalidExports: {
      const auto& p = std::get<P::InvalidExports>(payload_);
      // The kind is used twice, first as the expected type and then inside the suggested
      // attribute.
      return fmt::format(
          "SmartModule is not a valid '{}' SmartModule due to {}. Are you missing a "
          "#[smartmodule({})] attribute?",
          p.kind, p.error, p.kind);
    }
    case kTransform:
      return fmt::format("SmartModule transform error {}",
                         std::get<SmartModuleTransformRuntimeError>(payload_).display());
    case kInit:
      return fmt::format("SmartModule init error {}",
                         std::get<SmartModuleInitRuntimeError>(payload_).display());
    case kMemoryLimit: {
      const auto& p = std::get<P::MemoryLimit>(payload_);
      return fmt::format(
          "SmartModule memory limit exceeded: requested {} bytes, max allowed {} bytes",
          p.requested, p.max);
    }
    case kSystemSpec: {
      const auto& p = std::get<P::SystemSpec>(payload_);
      // The row's text supplies the verb, which is how the deletion and update kinds share this
      // branch.
      return fmt::format("system {} '{}' can only be {} forcibly", p.kind, p.name, e.text);
    }
  }
  return std::string(e.text);
}

// Chooses the layout from the payload's type: no payload gives the bare name, a string or a
// SmartModule runtime error gives a tuple as in Other(...), and the rest give a record with named
// fields in the order they are decoded. There is no final else, so a payload type without a branch
// would compile and print nothing.
void Codec<ErrorCode>::debug(DebugOut& out, const ErrorCode& e) {
  namespace P = error_payload;
  const auto name = e.name();
  // Wraps a value in the callback that the builder takes. The callback holds a reference into the
  // payload, so it must run while e is alive, as it does within each chain below.
  auto field = [](const auto& v) { return [&v](DebugOut& o) { debug_to(o, v); }; };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.write(name);
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, SmartModuleTransformRuntimeError> ||
                             std::is_same_v<T, SmartModuleInitRuntimeError>) {
          out.tuple(name).entry(field(p)).finish();
        } else if constexpr (std::is_same_v<T, P::RequestTimedOut>) {
          out.record(name)
              .field("timeout_ms", field(p.timeout_ms))
              .field("kind", field(p.kind))
              .finish();
        } else if constexpr (std::is_same_v<T, P::OffsetEvicted>) {
          out.record(name)
              .field("offset", field(p.offset))
              .field("next_available", field(p.next_available))
              .finish();
        } else if constexpr (std::is_same_v<T, P::Name>) {
          out.record(name).field("name", field(p.name)).finish();
        } else if constexpr (std::is_same_v<T, P::Invalid>) {
          out.record(name).field("error", field(p.error)).field("name", field(p.name)).finish();
        } else if constexpr (std::is_same_v<T, P::InvalidExports>) {
          out.record(name).field("error", field(p.error)).field("kind", field(p.kind)).finish();
        } else if constexpr (std::is_same_v<T, P::MemoryLimit>) {
          out.record(name)
              .field("requested", field(p.requested))
              .field("max", field(p.max))
              .finish();
        } else if constexpr (std::is_same_v<T, P::SystemSpec>) {
          out.record(name).field("kind", field(p.kind)).field("name", field(p.name)).finish();
        }
      },
      e.payload());
}

std::string ErrorCode::debug() const { return debug_string(*this); }

// Counts the 2 bytes of the code plus the payload, and has to match the bytes that
// decode_error_code reads. The kind Other with a 9-character text takes 2 + 2 + 9 = 13 bytes, the
// middle 2 being the string's length prefix.
std::size_t error_code_write_size(const ErrorCode& e) {
  namespace P = error_payload;
  return 2 + std::visit(
                 [](const auto& p) -> std::size_t {
                   using T = std::decay_t<decltype(p)>;
                   if constexpr (std::is_same_v<T, std::monostate>) {
                     return 0;
                   } else if constexpr (std::is_same_v<T, std::string>) {
                     return 2 + p.size();
                   } else if constexpr (std::is_same_v<T, P::RequestTimedOut>) {
                     // The timeout and the request kind together; the size is fixed whatever their
                     // values.
                     return 9;
                   } else if constexpr (std::is_same_v<T, P::OffsetEvicted> ||
                                        std::is_same_v<T, P::MemoryLimit>) {
                     return 16;
                   } else if constexpr (std::is_same_v<T, P::Name>) {
                     return 2 + p.name.size();
                   } else if constexpr (std::is_same_v<T, P::Invalid>) {
                     // The lone 1 is the marker telling whether a name follows, and it is counted
                     // even when there is none. Error "bad" with name "m" takes 2 + 3 + 1 + 2 + 1
                     // = 9 bytes, and without the name 6.
                     return 2 + p.error.size() + 1 + (p.name ? 2 + p.name->size() : 0);
                   } else if constexpr (std::is_same_v<T, P::InvalidExports>) {
                     // The 4 covers two length prefixes, one for each string.
                     return 4 + p.error.size() + p.kind.size();
                   } else if constexpr (std::is_same_v<T, P::SystemSpec>) {
                     return 4 + p.kind.size() + p.name.size();
                   } else {
                     // Sized at version 0, the version at which the decoder reads these payloads.
                     return write_size(p, 0);  // the two SmartModule payload structs
                   }
                 },
                 e.payload());
}

// Reads the code, looks up its row and then reads the fields of the row's shape. The version
// parameter is unnamed because the layout doesn't depend on it. The order of the reads within each
// case is the wire order, so swapping two of them would misread the payload even where the types
// happen to agree.
Result<ErrorCode> decode_error_code(Reader& r, ApiVersion) {
  namespace P = error_payload;
  std::int16_t code = 0;
  BRISK_TRY(Codec<std::int16_t>::decode(code, r, 0));
  BRISK_TRACE(target::kErrorCode, "decoded type: {}", code);
  const Entry* e = find(code);
  // An unknown code can't be skipped: without a row the length of its payload is unknown, so
  // decoding stops with an error that names the code.
  if (e == nullptr) return invalid_data(fmt::format("Unknown ErrorCode type {}", code));
  // No payload field is version-gated: payloads are read at version 0
  // whatever version the response is decoded at.
  constexpr ApiVersion v = 0;
  switch (e->shape) {
    // Nothing more is read, so a code without a payload takes just its 2 bytes.
    case kUnit: return ErrorCode(e->kind);
    case kText: {
      std::string s;
      BRISK_TRY(decode(s, r, v));
      return ErrorCode(e->kind, std::move(s));
    }
    case kTimedOut: {
      P::RequestTimedOut p;
      BRISK_TRY(decode(p.timeout_ms, r, v));
      BRISK_TRY(decode(p.kind, r, v));
      return ErrorCode(e->kind, p);
    }
    case kEvicted: {
      P::OffsetEvicted p;
      BRISK_TRY(decode(p.offset, r, v));
      BRISK_TRY(decode(p.next_available, r, v));
      return ErrorCode(e->kind, p);
    }
    case kName: {
      P::Name p;
      BRISK_TRY(decode(p.name, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
    case kInvalid: {
      P::Invalid p;
      BRISK_TRY(decode(p.error, r, v));
      // The name is optional, so this read may find only the marker and leave it unset.
      BRISK_TRY(decode(p.name, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
    case kInvalidExports: {
      P::InvalidExports p;
      BRISK_TRY(decode(p.error, r, v));
      BRISK_TRY(decode(p.kind, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
    case kTransform: {
      SmartModuleTransformRuntimeError p;
      BRISK_TRY(decode(p, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
    case kInit: {
      SmartModuleInitRuntimeError p;
      BRISK_TRY(decode(p, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
    case kMemoryLimit: {
      P::MemoryLimit p;
      BRISK_TRY(decode(p.requested, r, v));
      BRISK_TRY(decode(p.max, r, v));
      return ErrorCode(e->kind, p);
    }
    case kSystemSpec: {
      P::SystemSpec p;
      BRISK_TRY(decode(p.kind, r, v));
      BRISK_TRY(decode(p.name, r, v));
      return ErrorCode(e->kind, std::move(p));
    }
  }
  // Each case above returns, so this is reached only if a row has a shape that the switch doesn't
  // list.
  return invalid_data(fmt::format("Unknown ErrorCode type {}", code));
}

}  // namespace fluvio::codec
