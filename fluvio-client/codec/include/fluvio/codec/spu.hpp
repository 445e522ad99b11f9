// SPU objects of the metadata watch: an SPU's numeric id, kind, the endpoint
// clients connect to, the one servers use among themselves, an optional rack
// and local endpoint (SpuSettings), and whether it is online (SpuState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/ranged_u8.hpp"
#include "fluvio/codec/watch.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kSpu = "fluvio::codec::spu";
}

// The value itself lives in SpuSettings::spu_type as a plain byte; this type is named beside it in
// fields() to supply the bound of 1, the name and the log target.
struct SpuType : RangedU8<SpuType> {
  static constexpr std::string_view kName = "SpuType";
  static constexpr std::uint8_t kMax = 1;
  static constexpr const char* kTarget = target::kSpu;
};
struct EncryptionEnum : RangedU8<EncryptionEnum> {
  static constexpr std::string_view kName = "EncryptionEnum";
  static constexpr std::uint8_t kMax = 1;
  static constexpr const char* kTarget = target::kSpu;
};
struct SpuStatusResolution : RangedU8<SpuStatusResolution> {
  static constexpr std::string_view kName = "SpuStatusResolution";
  static constexpr std::uint8_t kMax = 2;
  static constexpr const char* kTarget = target::kSpu;
};

// Both parts are optional and independent, so the type itself allows an address with a host name,
// an ip, both or neither.
struct ExternalAddress {
  static constexpr std::string_view kName = "ExternalAddress";
  std::optional<std::string> hostname;
  std::optional<std::string> ip;
  static constexpr auto fields() {
    using S = ExternalAddress;
    return std::tuple{Field<&S::hostname>{"hostname"}, Field<&S::ip>{"ip"}};
  }
  friend bool operator==(const ExternalAddress&, const ExternalAddress&) = default;
};

struct ExternalEndpoint {
  static constexpr std::string_view kName = "ExternalEndpoint";
  std::uint16_t port = 0;
  // May be empty. The encryption byte follows this list on the wire, so its position depends on
  // how many addresses there are and how long they are.
  std::vector<ExternalAddress> addresses;
  std::uint8_t encryption = 0;
  // Naming EncryptionEnum is what makes the last byte an enumeration. Without it the member would
  // be handled as an ordinary uint8_t, with no link to the limit of 1.
  static constexpr auto fields() {
    using S = ExternalEndpoint;
    return std::tuple{Field<&S::port>{"port"}, Field<&S::addresses>{"addresses"},
                      Field<&S::encryption, EncryptionEnum>{"encryption"}};
  }
  friend bool operator==(const ExternalEndpoint&, const ExternalEndpoint&) = default;
};

// Differs from ExternalEndpoint in holding one host instead of a list of addresses. The two
// layouts are therefore not interchangeable, even though port and encryption match.
struct ServiceEndpoint {
  static constexpr std::string_view kName = "ServiceEndpoint";
  std::uint16_t port = 0;
  // A String of length 0 on the wire leaves a value unchanged, so an empty
  // host decodes as this default.
  std::string host = "127.0.0.1";
  std::uint8_t encryption = 0;
  static constexpr auto fields() {
    using S = ServiceEndpoint;
    return std::tuple{Field<&S::port>{"port"}, Field<&S::host>{"host"},
                      Field<&S::encryption, EncryptionEnum>{"encryption"}};
  }
  // Compares the host text as it stands. An endpoint with an empty host is thus unequal to its own
  // decoded copy, which holds 127.0.0.1.
  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

// The two required endpoints have different types: the public one can list several addresses, the
// private one has a single host. The optional local endpoint reuses the private one's type, so it
// shares that default host too.
struct SpuSettings {
  static constexpr std::string_view kName = "SpuSettings";
  std::int32_t id = 0;
  std::uint8_t spu_type = 0;
  ExternalEndpoint public_endpoint;
  ServiceEndpoint private_endpoint;
  std::optional<std::string> rack;
  // Absent from the wire at version 0, where a fresh object keeps it empty. An empty value
  // therefore does not tell whether the SPU has no local endpoint or the version could not carry
  // one.
  std::optional<ServiceEndpoint> public_endpoint_local;
  static constexpr auto fields() {
    using S = SpuSettings;
    return std::tuple{Field<&S::id>{"id"},
                      Field<&S::spu_type, SpuType>{"spu_type"},
                      Field<&S::public_endpoint>{"public_endpoint"},
                      Field<&S::private_endpoint>{"private_endpoint"},
                      Field<&S::rack>{"rack"},
                      Field<&S::public_endpoint_local>{"public_endpoint_local", since(1)}};
  }
  friend bool operator==(const SpuSettings&, const SpuSettings&) = default;
};

// The whole status is one byte bounded by 2. A new object starts at 0, which cannot be told apart
// from a received 0.
struct SpuState {
  static constexpr std::string_view kName = "SpuState";
  std::uint8_t resolution = 0;
  static constexpr auto fields() {
    return std::tuple{Field<&SpuState::resolution, SpuStatusResolution>{"resolution"}};
  }
  friend bool operator==(const SpuState&, const SpuState&) = default;
};

// Holds no data: it ties the label to the spec and status types, and MetadataObject takes it as
// its parameter. The label differs in case from the C++ names, so it cannot be derived from them.
struct SpuKind {
  static constexpr std::string_view kLabel = "SPU";
  using Spec = SpuSettings;
  using Status = SpuState;
};
using SpuObject = MetadataObject<SpuKind>;

}  // namespace fluvio::codec
