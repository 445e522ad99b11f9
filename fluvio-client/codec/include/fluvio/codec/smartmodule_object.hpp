// SmartModule objects, known only to the older watch form. From version 10
// on, a SmartModule spec holds optional metadata, an optional uint32 and the module; below
// 10 it has an older layout of which only the module survives decoding. The
// status has no bytes on the wire.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fluvio/codec/bytes.hpp"
#include "fluvio/codec/fields.hpp"
#include "fluvio/codec/ranged_u8.hpp"
#include "fluvio/codec/watch.hpp"
#include "platform/semver.hpp"

namespace fluvio::codec {

namespace target {
inline constexpr const char* kSmartModule = "fluvio::codec::smartmodule";
}

// Passing the struct itself to RangedU8 lets the base read these constants at compile time. The
// struct adds no value of its own, and SmartModuleWasm::format is a plain uint8_t, so nothing in
// that field's type ties it to kMax.
struct SmartModuleWasmFormat : RangedU8<SmartModuleWasmFormat> {
  static constexpr std::string_view kName = "SmartModuleWasmFormat";
  static constexpr std::uint8_t kMax = 1;
  static constexpr const char* kTarget = target::kSmartModule;
};
struct SmartModuleInputKind : RangedU8<SmartModuleInputKind> {
  static constexpr std::string_view kName = "SmartModuleInputKind";
  static constexpr std::uint8_t kMax = 1;
  static constexpr const char* kTarget = target::kSmartModule;
};
struct SmartModuleOutputKind : RangedU8<SmartModuleOutputKind> {
  static constexpr std::string_view kName = "SmartModuleOutputKind";
  static constexpr std::uint8_t kMax = 2;
  static constexpr const char* kTarget = target::kSmartModule;
};
// With kMax at 0, the single value within the bound is 0.
struct SmartModuleSourceCodeLanguage : RangedU8<SmartModuleSourceCodeLanguage> {
  static constexpr std::string_view kName = "SmartModuleSourceCodeLanguage";
  static constexpr std::uint8_t kMax = 0;
  static constexpr const char* kTarget = target::kSmartModule;
};

// A String that must be a semantic version; written as its canonical text.
struct SemverText {
  // Counts a 2-byte length and then the text, so version 1.2.3 takes 2 + 5 = 7 bytes. The text is
  // built just to be measured, and encode must write the same to_string() form or the sizes
  // computed around it are wrong.
  static std::size_t size(const platform::SemVer& v, ApiVersion) {
    return 2 + v.to_string().size();
  }
  static Status encode(const platform::SemVer& v, Writer& w, ApiVersion ver);
  static Status decode(platform::SemVer& v, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const platform::SemVer& v);
};

struct SmartModuleParam {
  static constexpr std::string_view kName = "SmartModuleParam";
  std::optional<std::string> description;
  bool optional = false;
  static constexpr auto fields() {
    using S = SmartModuleParam;
    return std::tuple{Field<&S::description>{"description"}, Field<&S::optional>{"optional"}};
  }
  friend bool operator==(const SmartModuleParam&, const SmartModuleParam&) = default;
};

// Both versions go through SemverText, because on the wire they are strings while in memory they
// are parsed values.
struct SmartModuleMetadata {
  static constexpr std::string_view kName = "SmartModuleMetadata";
  std::string name;
  std::string group;
  platform::SemVer version;
  platform::SemVer api_version;
  std::optional<std::string> description;
  std::optional<std::string> license;
  // On the wire from version 19 only, so below that a freshly made struct keeps 0. No ranged type
  // is named for it in fields(), unlike the enumeration bytes of an SPU.
  std::uint8_t visibility = 0;
  std::optional<std::string> repository;
  // A map holds one entry per parameter name and iterates in key order, so the order in which
  // parameters were inserted is not kept.
  std::map<std::string, SmartModuleParam> params;
  // The tuple's order is the wire order, so moving an entry changes the format. A new member joins
  // the defaulted operator== by itself but reaches the wire only when it is also added here.
  static constexpr auto fields() {
    using S = SmartModuleMetadata;
    return std::tuple{Field<&S::name>{"name"},
                      Field<&S::group>{"group"},
                      Field<&S::version, SemverText>{"version"},
                      Field<&S::api_version, SemverText>{"api_version"},
                      Field<&S::description>{"description"},
                      Field<&S::license>{"license"},
                      Field<&S::visibility>{"visibility", since(19)},
                      Field<&S::repository>{"repository"},
                      Field<&S::params>{"params"}};
  }
  friend bool operator==(const SmartModuleMetadata&, const SmartModuleMetadata&) = default;
};

// The module: its format, then the bytes as a uint32 count and the bytes.
struct SmartModuleWasm {
  std::uint8_t format = 0;
  Bytes payload;
  friend bool operator==(const SmartModuleWasm&, const SmartModuleWasm&) = default;
};

// SmartModuleWasm has no fields() list, so its layout is given by hand. This specialization must
// be declared before anything instantiates Codec<SmartModuleWasm>, such as a size or decode of the
// settings.
template <>
struct Codec<SmartModuleWasm> {
  // One byte of format, four of count, then the payload: 10 payload bytes give 15, and an empty
  // payload still gives 5. The version plays no part.
  static std::size_t size(const SmartModuleWasm& v, ApiVersion) { return 1 + 4 + v.payload.size(); }
  static Status encode(const SmartModuleWasm& v, Writer& w, ApiVersion ver);
  static Status decode(SmartModuleWasm& v, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const SmartModuleWasm& v);
};

struct SmartModuleSettings {
  std::optional<SmartModuleMetadata> meta;
  std::optional<std::uint32_t> summary;
  SmartModuleWasm wasm;
  friend bool operator==(const SmartModuleSettings&, const SmartModuleSettings&) = default;
};

// Written by hand because the whole layout changes at version 10, which is more than a since()
// mark on a single field can express.
template <>
struct Codec<SmartModuleSettings> {
  // Must be asked with the version that encode will get, since both the choice of layout and the
  // visibility byte inside the metadata depend on it.
  static std::size_t size(const SmartModuleSettings& v, ApiVersion ver);
  static Status encode(const SmartModuleSettings& v, Writer& w, ApiVersion ver);
  // Below version 10 the metadata and the number do not come back, so settings that had them do
  // not compare equal after a round trip at such a version.
  static Status decode(SmartModuleSettings& v, Reader& r, ApiVersion ver);
  static void debug(DebugOut& out, const SmartModuleSettings& v);
};

struct SmartModuleState {
  static constexpr std::string_view kName = "SmartModuleState";
  // An empty tuple gives nothing to read or write, and with no members two states are always
  // equal.
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const SmartModuleState&, const SmartModuleState&) = default;
};

struct SmartModuleObjectKind {
  static constexpr std::string_view kLabel = "SmartModule";
  using Spec = SmartModuleSettings;
  using Status = SmartModuleState;
};

}  // namespace fluvio::codec
