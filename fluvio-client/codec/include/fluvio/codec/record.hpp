// Records: the key, value and two deltas of one message of a topic, and the
// record list that a batch carries (an int32 count, then the records).
//
// Wire form of one record: varint body length (the size of everything after
// it), attributes (1 byte), timestamp_delta and offset_delta (varints), the
// key-present byte, the key when present, the value (RecordBytes: varint
// length, then the bytes), and the header count (varint; no header entries
// exist in this system).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fluvio/codec/bytes.hpp"
#include "fluvio/codec/primitives.hpp"

namespace fluvio::codec {

// The key or value of a record: shared bytes, never copied when a record is
// cloned. A decoded one is a slice of the buffer it was decoded from when
// that buffer was shared.
struct RecordBytes {
  Bytes bytes;

  RecordBytes() = default;
  explicit RecordBytes(Bytes b) : bytes(std::move(b)) {}
  static RecordBytes from(std::string_view text) { return RecordBytes(Bytes::copy_from(text)); }

  std::size_t size() const { return bytes.size(); }
  std::span<const std::uint8_t> span() const { return bytes.span(); }
  std::string_view as_text() const { return bytes.as_text(); }
  friend bool operator==(const RecordBytes&, const RecordBytes&) = default;
};

// The display bound of record texts: FLV_MAX_STRING_DISPLAY, read once at
// the first display; 16384 when unset or not a plain decimal number.
std::uint64_t max_string_display();
// The rule applied to the setting's text (nullptr when unset).
std::uint64_t parse_max_string_display(const char* text);

// "values binary: (N bytes)" for content that does not look like text;
// otherwise the bytes as UTF-8 (invalid sequences replaced), cut to
// FLV_MAX_STRING_DISPLAY bytes with "..." when at least that long.
std::string record_bytes_debug(const RecordBytes& b, std::uint64_t max_display);
inline std::string record_bytes_debug(const RecordBytes& b) {
  return record_bytes_debug(b, max_string_display());
}

Status encode_record_bytes(std::span<const std::uint8_t> bytes, Writer& w);
// A negative length is InvalidData. A length beyond the bytes that remain is
// UnexpectedEof (the cut-short value is not returned as if it were whole);
// nothing is allocated from the length itself.
Result<RecordBytes> decode_record_bytes(Reader& r);

template <>
struct Codec<RecordBytes> {
  static std::size_t size(const RecordBytes& v, ApiVersion) {
    return varint_size(static_cast<std::int64_t>(v.size())) + v.size();
  }
  static Status encode(const RecordBytes& v, Writer& w, ApiVersion) {
    return encode_record_bytes(v.span(), w);
  }
  static Status decode(RecordBytes& v, Reader& r, ApiVersion) {
    auto b = decode_record_bytes(r);
    BRISK_TRY(b);
    v = std::move(*b);
    return {};
  }
  static void debug(DebugOut& out, const RecordBytes& v) { out.write(record_bytes_debug(v)); }
};

struct Record {
  std::int8_t attributes = 0;
  std::int64_t timestamp_delta = 0;
  std::int64_t offset_delta = 0;
  std::optional<RecordBytes> key;
  RecordBytes value;
  std::int64_t headers = 0;  // a header count only

  friend bool operator==(const Record&, const Record&) = default;
};

// The encoded size of one record, its length prefix included.
std::size_t record_write_size(const Record& r);

template <>
struct Codec<Record> {
  static std::size_t size(const Record& v, ApiVersion) { return record_write_size(v); }
  static Status encode(const Record& v, Writer& w, ApiVersion);
  static Status decode(Record& v, Reader& r, ApiVersion);
  static void debug(DebugOut& out, const Record& v);
};

// The record list: int32 count, then the records. The producer encodes one
// before compression; the consumer decodes one from decompressed records.
std::size_t record_list_write_size(const std::vector<Record>& records);
Status encode_record_list(const std::vector<Record>& records, Writer& w);
Result<std::vector<Record>> decode_record_list(Reader& r);
// The same into `into`, emptied first and keeping its allocation, for a
// caller that decodes list after list; on an error it holds the records
// decoded before it.
Status decode_record_list(Reader& r, std::vector<Record>& into);
// The same, also giving the sum of record_write_size over the records
// decoded: each is sized while it is at hand instead of in a second pass.
Status decode_record_list(Reader& r, std::vector<Record>& into, std::size_t& encoded_size);

}  // namespace fluvio::codec
