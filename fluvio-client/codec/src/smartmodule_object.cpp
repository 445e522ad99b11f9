/*
 * Encodes and decodes a SmartModule's settings, its WASM payload and the semantic versions in text
 * form. The settings have two layouts chosen by the API version: from version 10 on they hold
 * metadata, summary and module, and below that the module sits among older fields that are written
 * as fixed values and dropped when read. The size, encode and decode methods of the settings
 * branch on the same constant and must stay in step, or the computed size and the bytes will
 * disagree.
 */
#include "fluvio/codec/smartmodule_object.hpp"

#include <fmt/format.h>

namespace fluvio::codec {

Status SemverText::encode(const platform::SemVer& v, Writer& w, ApiVersion ver) {
  // The version travels as an ordinary string, so the string codec's length limit and UTF-8 check
  // apply to it too.
  return codec::encode(v.to_string(), w, ver);
}

Status SemverText::decode(platform::SemVer& v, Reader& r, ApiVersion ver) {
  std::string text;
  BRISK_TRY(codec::decode(text, r, ver));
  auto parsed = platform::SemVer::parse(text);
  // Text that reads well as a string can still fail here; v then keeps its earlier value.
  if (!parsed) return invalid_data(fmt::format("invalid semantic version: {:?}", text));
  v = std::move(*parsed);
  return {};
}

void SemverText::debug(DebugOut& out, const platform::SemVer& v) {
  out.tuple("Version").entry([&](DebugOut& o) { debug_to(o, v.to_string()); }).finish();
}

Status Codec<SmartModuleWasm>::encode(const SmartModuleWasm& v, Writer& w, ApiVersion ver) {
  BRISK_TRY(SmartModuleWasmFormat::encode(v.format, w, ver));
  // The 4 covers the length field, so length and payload are checked as one. The format is already
  // written by then and stays in the writer if this fails.
  const std::uint64_t need = std::uint64_t{v.payload.size()} + 4;
  if (w.remaining() < need) {
    return unexpected_eof(fmt::format(
        "Not enough capacity for ByteBuf. Expected: {}, Remaining: {}", need, w.remaining()));
  }
  w.put_be<std::uint32_t>(static_cast<std::uint32_t>(v.payload.size()));
  w.put(v.payload.span());
  return {};
}

Status Codec<SmartModuleWasm>::decode(SmartModuleWasm& v, Reader& r, ApiVersion ver) {
  BRISK_TRY(SmartModuleWasmFormat::decode(v.format, r, ver));
  std::uint32_t n = 0;
  BRISK_TRY(codec::decode(n, r, ver));
  // An empty payload returns early and leaves v.payload as the caller passed it.
  if (n == 0) return {};
  // The count comes from the peer: take the bytes only when they are there.
  if (std::uint64_t{n} > r.remaining()) {
    return unexpected_eof(
        fmt::format("not enough bytes, need: {}, remaining: {}", n, r.remaining()));
  }
  v.payload = r.take_shared(n);
  return {};
}

void Codec<SmartModuleWasm>::debug(DebugOut& out, const SmartModuleWasm& v) {
  out.record("SmartModuleWasm")
      .field("format", [&](DebugOut& o) { debug_to(o, v.format); })
      .field("payload", [&](DebugOut& o) { o.write(fmt::format("[{} bytes]", v.payload.size())); })
      .finish();
}

namespace {
constexpr ApiVersion kMetadataVersion = 10;
}

// Has to count what encode writes for the same version: at version 9, a module that takes 100
// bytes gives 104.
std::size_t Codec<SmartModuleSettings>::size(const SmartModuleSettings& v, ApiVersion ver) {
  if (ver >= kMetadataVersion) {
    return write_size(v.meta, ver) + write_size(v.summary, ver) + write_size(v.wasm, ver);
  }
  // Input and output kind, no source, the module, no parameter list.
  return 1 + 1 + 1 + write_size(v.wasm, ver) + 1;
}

Status Codec<SmartModuleSettings>::encode(const SmartModuleSettings& v, Writer& w, ApiVersion ver) {
  if (ver >= kMetadataVersion) {
    BRISK_TRY(codec::encode(v.meta, w, ver));
    BRISK_TRY(codec::encode(v.summary, w, ver));
    return codec::encode(v.wasm, w, ver);
  }
  BRISK_DEBUG(target::kSmartModule, "encoding for smartmodule spec v1");
  // The older layout has no place for metadata or summary, so both are lost when encoding below
  // version 10.
  BRISK_TRY(SmartModuleInputKind::encode(0, w, ver));
  BRISK_TRY(SmartModuleOutputKind::encode(0, w, ver));
  BRISK_TRY(codec::encode(false, w, ver));  // no source
  BRISK_TRY(codec::encode(v.wasm, w, ver));
  return codec::encode(false, w, ver);  // no parameter list
}

Status Codec<SmartModuleSettings>::decode(SmartModuleSettings& v, Reader& r, ApiVersion ver) {
  if (ver >= kMetadataVersion) {
    BRISK_TRY(codec::decode(v.meta, r, ver));
    BRISK_TRY(codec::decode(v.summary, r, ver));
    return codec::decode(v.wasm, r, ver);
  }
  BRISK_DEBUG(target::kSmartModule, "decoding for smartmodule spec v1");
  std::uint8_t input = 0, output = 0;
  BRISK_TRY(SmartModuleInputKind::decode(input, r, ver));
  BRISK_TRY(SmartModuleOutputKind::decode(output, r, ver));
  bool has_source = false;
  BRISK_TRY(codec::decode(has_source, r, ver));
  // The source is of no further use, but its language and text must still be read, or the module
  // after them would be decoded from the wrong position.
  if (has_source) {
    std::uint8_t language = 0;
    BRISK_TRY(SmartModuleSourceCodeLanguage::decode(language, r, ver));
    std::string source;
    BRISK_TRY(codec::decode(source, r, ver));
  }
  // Decoding into a local means that a failure in the older layout leaves v untouched, whereas the
  // newer branch fills v field by field and can leave it partly changed.
  SmartModuleWasm wasm;
  BRISK_TRY(codec::decode(wasm, r, ver));
  std::optional<std::vector<std::string>> parameters;
  BRISK_TRY(codec::decode(parameters, r, ver));
  // Only the module survives the older layout.
  v = SmartModuleSettings{std::nullopt, std::nullopt, std::move(wasm)};
  return {};
}

void Codec<SmartModuleSettings>::debug(DebugOut& out, const SmartModuleSettings& v) {
  out.record("SmartModuleSettings")
      .field("meta", [&](DebugOut& o) { debug_to(o, v.meta); })
      .field("summary", [&](DebugOut& o) { debug_to(o, v.summary); })
      .field("wasm", [&](DebugOut& o) { debug_to(o, v.wasm); })
      .finish();
}

}  // namespace fluvio::codec
