#include "fluvio/codec/record.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/utf8.hpp"

namespace fluvio::codec {

// ---- display --------------------------------------------------------------

std::uint64_t parse_max_string_display(const char* text) {
  constexpr std::uint64_t kDefault = 16384;
  if (text == nullptr) return kDefault;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v)) {
      return kDefault;
    }
  }
  return v;
}

std::uint64_t max_string_display() {
  static const std::uint64_t value =
      parse_max_string_display(std::getenv("FLV_MAX_STRING_DISPLAY"));
  return value;
}

namespace {
bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::string text_of(std::span<const std::uint8_t> b) {
  return platform::utf8_lossy({reinterpret_cast<const char*>(b.data()), b.size()});
}

bool looks_binary(std::span<const std::uint8_t> b) {
  if (starts_with(b, {0xEF, 0xBB, 0xBF}) || starts_with(b, {0x00, 0x00, 0xFE, 0xFF}) ||
      starts_with(b, {0xFF, 0xFE, 0x00, 0x00}) || starts_with(b, {0xFE, 0xFF}) ||
      starts_with(b, {0xFF, 0xFE})) {
    return false;
  }
  const std::size_t head = std::min<std::size_t>(b.size(), 1024);
  if (head > 0 && std::memchr(b.data(), 0, head) != nullptr) return true;
  return starts_with(b, {'%', 'P', 'D', 'F'}) || starts_with(b, {0x89, 0x50, 0x4E, 0x47});
}
}  // namespace

std::string record_bytes_debug(const RecordBytes& v, std::uint64_t max_display) {
  const auto b = v.span();
  if (looks_binary(b)) return fmt::format("values binary: ({} bytes)", b.size());
  if (b.size() >= max_display) {
    return text_of(b.first(static_cast<std::size_t>(max_display))) + "...";
  }
  return text_of(b);
}

// ---- record bytes ---------------------------------------------------------

Status encode_record_bytes(std::span<const std::uint8_t> bytes, Writer& w) {
  BRISK_TRY(encode_varint(static_cast<std::int64_t>(bytes.size()), w));
  if (w.remaining() < bytes.size()) return unexpected_eof("not enough capacity for i8");
  w.put(bytes);
  return {};
}

// Decoding runs in one of two forms: with every trace event while a log
// sink is installed, and without any (no per-varint check of the sink, the
// varints read inline) otherwise. One body serves both, so they cannot
// disagree on what they accept; the untraced form reads a list's records in
// their plain form by a way of its own first (below), and hands every other
// record to that body.
namespace {

template <bool kTrace>
bool read_varint(Reader& r, std::int64_t& out) {
  if constexpr (kTrace) {
    auto v = decode_varint(r);
    if (!v) return false;
    out = v->value;
    return true;
  } else {
    return decode_varint_untraced(r, out);
  }
}

// The errors of decode_bytes, out of line: their texts kept it from being
// inlined into the record decoder's loop.
[[gnu::cold, gnu::noinline]] Status bad_bytes_length(std::int64_t len, std::size_t remaining) {
  if (len < 0) return invalid_data(fmt::format("negative length of record key or value: {}", len));
  return unexpected_eof(fmt::format(
      "not enough bytes for record key or value: expected {}, found {}", len, remaining));
}

template <bool kTrace>
[[gnu::always_inline]] inline Status decode_bytes(RecordBytes& out, Reader& r) {
  if constexpr (kTrace) BRISK_TRACE(target::kRecord, "decoding default asyncbuffer");
  std::int64_t len = 0;
  if (!read_varint<kTrace>(r, len)) [[unlikely]]
    return detail::varint_eof();
  if (len < 0 || static_cast<std::uint64_t>(len) > r.remaining()) [[unlikely]]
    return bad_bytes_length(len, r.remaining());
  out.bytes = r.take_shared(static_cast<std::size_t>(len));
  return {};
}

// Sized from the fields as they are now: a decoded record's size is that of
// its minimal encoding, whatever varint forms it came in. Inline: the
// decoder sizes every record it makes, while the record is still at hand.
[[gnu::always_inline]] inline std::size_t body_size(const Record& v) {
  std::size_t n = 1 + varint_size(v.timestamp_delta) + varint_size(v.offset_delta);
  n += v.key ? 1 + write_size(*v.key, 0) : 1;
  n += write_size(v.value, 0);
  n += varint_size(v.headers);
  return n;
}

[[gnu::always_inline]] inline std::size_t sized(std::size_t body) {
  return varint_size(static_cast<std::int64_t>(body)) + body;
}

[[gnu::cold, gnu::noinline]] Status short_record() {
  return unexpected_eof("not enough for record");
}

template <bool kTrace>
[[gnu::always_inline]] inline Status decode_record(Record& v, Reader& r) {
  if constexpr (kTrace) BRISK_TRACE(target::kRecord, "decoding record");
  std::int64_t len = 0;
  if (!read_varint<kTrace>(r, len)) return detail::varint_eof();
  // Signed comparison: a negative length passes, and the length bounds
  // nothing else; the fields are read one by one.
  if (static_cast<std::int64_t>(r.remaining()) < len) [[unlikely]]
    return short_record();
  if constexpr (kTrace) BRISK_TRACE(target::kRecord, "record contains: {} bytes", len);
  BRISK_TRY(Codec<std::int8_t>::decode(v.attributes, r, 0));
  if (!read_varint<kTrace>(r, v.timestamp_delta)) return detail::varint_eof();
  if (!read_varint<kTrace>(r, v.offset_delta)) return detail::varint_eof();
  if constexpr (kTrace) BRISK_TRACE(target::kRecord, "offset delta: {}", v.offset_delta);
  bool has_key = false;
  BRISK_TRY(Codec<bool>::decode(has_key, r, 0));
  if (has_key) BRISK_TRY(decode_bytes<kTrace>(v.key.emplace(), r));
  BRISK_TRY(decode_bytes<kTrace>(v.value, r));
  if (!read_varint<kTrace>(r, v.headers)) return detail::varint_eof();
  return {};
}

// ---- records in their plain form -------------------------------------------
//
// Nearly every record a batch holds is in its plain form: each varint in
// its shortest encoding and the body length that of the fields after it.
// Such records are read over a pointer with one bounds check per field and
// no status, and made in place with their fields (not made empty first and
// then filled in); and the encoded size of a run of them is the bytes they
// took, so nothing is sized record by record. The first record in any other
// form, well-formed or not, ends the run: decode_record reads it and every
// record after it. Errors are thus only ever found and worded there, and a
// record the run refuses is one decode_record still judges.

// A varint in its shortest form, at most nine bytes, ending before `end`;
// false for anything else (p is then left where it was).
[[gnu::always_inline]] inline bool plain_varint(const std::uint8_t*& p, const std::uint8_t* end,
                                                std::int64_t& out) {
  std::uint64_t z = 0;
  for (unsigned i = 0; i < 9 && p + i != end; ++i) {
    const std::uint64_t b = p[i];
    z |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (b == 0 && i > 0) return false;  // a padded form
      p += i + 1;
      out = static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
      return true;
    }
  }
  return false;
}

// A key or value of a plain record: its length and where its bytes start.
[[gnu::always_inline]] inline bool plain_bytes(const std::uint8_t*& p, const std::uint8_t* end,
                                               const std::uint8_t*& at, std::size_t& size) {
  std::int64_t len = 0;
  if (!plain_varint(p, end, len) || len < 0 || len > end - p) return false;
  at = p;
  size = static_cast<std::size_t>(len);
  p += len;
  return true;
}

// A plain record's fields, made into a Record where emplace_back puts it:
// the conversion's result is the list's element itself, with no Record in
// between to be moved from and destroyed.
struct PlainRecord {
  const Bytes* shared;
  std::int8_t attributes;
  bool has_key;
  std::int64_t timestamp_delta, offset_delta, headers;
  const std::uint8_t *key_at, *value_at;
  std::size_t key_size, value_size;

  Bytes bytes(const std::uint8_t* at, std::size_t size) const {
    return shared ? shared->slice_ref(at, size) : Bytes::copy_from(std::span{at, size});
  }
  // NOLINTNEXTLINE(google-explicit-constructor): made only by emplace_back
  operator Record() const {
    return Record{
        attributes,
        timestamp_delta,
        offset_delta,
        has_key ? std::optional<RecordBytes>(std::in_place, bytes(key_at, key_size)) : std::nullopt,
        RecordBytes(bytes(value_at, value_size)),
        headers};
  }
};

// Appends the records of the plain run at the front of `r`, at most `count`
// of them, and advances `r` past them; the number appended.
std::int32_t decode_plain_run(Reader& r, std::int32_t count, std::vector<Record>& records) {
  const std::uint8_t* p = r.cursor();
  const std::uint8_t* const end = p + r.remaining();
  PlainRecord f{r.shared(), 0, false, 0, 0, 0, nullptr, nullptr, 0, 0};
  std::int32_t n = 0;
  for (; n < count; ++n) {
    const std::uint8_t* q = p;
    std::int64_t len = 0;
    if (!plain_varint(q, end, len) || len < 1 || len > end - q) break;
    // Every field lies inside the body: one that runs past it makes the
    // record other than plain.
    const std::uint8_t* const body_end = q + len;
    f.attributes = static_cast<std::int8_t>(*q++);
    if (!plain_varint(q, body_end, f.timestamp_delta) ||
        !plain_varint(q, body_end, f.offset_delta) || q == body_end || *q > 1)
      break;
    f.has_key = *q++ == 1;
    if (f.has_key && !plain_bytes(q, body_end, f.key_at, f.key_size)) break;
    if (!plain_bytes(q, body_end, f.value_at, f.value_size) ||
        !plain_varint(q, body_end, f.headers) || q != body_end)
      break;
    records.emplace_back(f);
    p = q;
  }
  r.advance(static_cast<std::size_t>(p - r.cursor()));
  return n;
}

// The fewest bytes a record takes: body length, attributes, both deltas,
// key-present byte, value length and header count, one byte each.
constexpr std::size_t kMinRecordBytes = 7;

template <bool kTrace, bool kSized>
Status decode_list(Reader& r, std::vector<Record>& records, std::size_t& encoded_size) {
  records.clear();
  encoded_size = 0;
  auto count = detail::read_list_count(r);
  BRISK_TRY(count);
  if (*count <= 0) return {};
  // Reserved by what the bytes left can hold, never by the count alone:
  // a large count over few bytes fails at its first short record.
  records.reserve(std::min(static_cast<std::size_t>(*count), r.remaining() / kMinRecordBytes));
  std::int32_t i = 0;
  // Traced, every field has its trace event: only decode_record has them.
  if constexpr (!kTrace) {
    const std::size_t at = r.position();
    i = decode_plain_run(r, *count, records);
    encoded_size = r.position() - at;
  }
  for (; i < *count; ++i) {
    auto& record = records.emplace_back();
    BRISK_TRY(decode_record<kTrace>(record, r));
    if constexpr (kSized) encoded_size += sized(body_size(record));
  }
  return {};
}

}  // namespace

Result<RecordBytes> decode_record_bytes(Reader& r) {
  RecordBytes out;
  if (platform::log::enabled()) {
    BRISK_TRY(decode_bytes<true>(out, r));
  } else {
    BRISK_TRY(decode_bytes<false>(out, r));
  }
  return out;
}

// ---- record ---------------------------------------------------------------

std::size_t record_write_size(const Record& v) { return sized(body_size(v)); }

// The body's length is known from its size, so the body is written straight
// after it instead of through a scratch buffer; the bytes are the same.
Status Codec<Record>::encode(const Record& v, Writer& w, ApiVersion ver) {
  const std::size_t body = body_size(v);
  BRISK_TRACE(target::kRecord, "record encode as {} bytes", body);
  BRISK_TRY(encode_varint(static_cast<std::int64_t>(body), w));
  BRISK_TRY(Codec<std::int8_t>::encode(v.attributes, w, ver));
  BRISK_TRY(encode_varint(v.timestamp_delta, w));
  BRISK_TRY(encode_varint(v.offset_delta, w));
  BRISK_TRY(Codec<bool>::encode(v.key.has_value(), w, ver));
  if (v.key) BRISK_TRY(encode_record_bytes(v.key->span(), w));
  BRISK_TRY(encode_record_bytes(v.value.span(), w));
  return encode_varint(v.headers, w);
}

Status Codec<Record>::decode(Record& v, Reader& r, ApiVersion) {
  return platform::log::enabled() ? decode_record<true>(v, r) : decode_record<false>(v, r);
}

void Codec<Record>::debug(DebugOut& out, const Record& v) {
  out.record("Record")
      .field("attributes", [&](DebugOut& o) { debug_to(o, v.attributes); })
      .field("timestamp_delta", [&](DebugOut& o) { debug_to(o, v.timestamp_delta); })
      .field("offset_delta", [&](DebugOut& o) { debug_to(o, v.offset_delta); })
      .field("key", [&](DebugOut& o) { debug_to(o, v.key); })
      .field("value", [&](DebugOut& o) { debug_to(o, v.value); })
      .field("headers", [&](DebugOut& o) { debug_to(o, v.headers); })
      .finish();
}

std::size_t record_list_write_size(const std::vector<Record>& records) {
  return write_size(records, 0);
}
Status encode_record_list(const std::vector<Record>& records, Writer& w) {
  return encode(records, w, 0);
}
Result<std::vector<Record>> decode_record_list(Reader& r) {
  std::vector<Record> records;
  BRISK_TRY(decode_record_list(r, records));
  return records;
}
Status decode_record_list(Reader& r, std::vector<Record>& into) {
  std::size_t unused = 0;
  return platform::log::enabled() ? decode_list<true, false>(r, into, unused)
                                  : decode_list<false, false>(r, into, unused);
}
Status decode_record_list(Reader& r, std::vector<Record>& into, std::size_t& encoded_size) {
  return platform::log::enabled() ? decode_list<true, true>(r, into, encoded_size)
                                  : decode_list<false, true>(r, into, encoded_size);
}

}  // namespace fluvio::codec
