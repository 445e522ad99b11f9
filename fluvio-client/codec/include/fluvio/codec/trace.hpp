// Trace events of the codec. Every primitive may emit one; like every record,
// the event is formatted only while a log sink is installed.
#pragma once

#include "platform/log.hpp"

namespace fluvio::codec::target {
// The codec's modules, as the targets of their events.
inline constexpr const char* kEncoder = "fluvio::codec::encoder";
inline constexpr const char* kDecoder = "fluvio::codec::decoder";
inline constexpr const char* kVarint = "fluvio::codec::varint";
inline constexpr const char* kFrame = "fluvio::codec::frame";
inline constexpr const char* kRequest = "fluvio::codec::request";
inline constexpr const char* kResponse = "fluvio::codec::response";
inline constexpr const char* kErrorCode = "fluvio::codec::error_code";
inline constexpr const char* kRecord = "fluvio::codec::record";
inline constexpr const char* kBatch = "fluvio::codec::batch";
}  // namespace fluvio::codec::target
