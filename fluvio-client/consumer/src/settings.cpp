/*
 * Gathers a consumer's options, checks them, and works out numbers a fetch needs: the offset to
 * start at, the byte limit and the request version. Setters store their value unchecked and return
 * the builder for chaining. The checks wait for build(), which fills in a copy, so one builder can
 * be built from repeatedly. The byte limit falls back to the environment when the caller chose
 * none.
 */
#include "fluvio/consumer/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "fluvio/codec/envelope.hpp"
#include "fluvio/transport/versioned_socket.hpp"
#include "saturating.hpp"

namespace fluvio::consumer {

std::string Offset::debug() const {
  const char* name = "FromEnd";
  switch (inner.kind) {
    case OffsetStart::Kind::Absolute: name = "Absolute"; break;
    case OffsetStart::Kind::FromBeginning: name = "FromBeginning"; break;
    case OffsetStart::Kind::FromEnd: name = "FromEnd"; break;
  }
  return fmt::format("Offset {{ inner: {}({}) }}", name, inner.n);
}

// An optional sign, then nothing but decimal digits. Unset, empty, a lone sign, "12k" and " 5" all
// give the default, while "-5" is accepted as -5.
std::int32_t parse_max_fetch_bytes(const char* text) {
  if (text == nullptr) return kDefaultMaxFetchBytes;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return kDefaultMaxFetchBytes;
  // Accumulated as a magnitude up to 2^31, so that -2147483648 fits.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultMaxFetchBytes;
    magnitude = magnitude * 10 + (*p - '0');
    // Tested at each digit, so the magnitude is at most 2^31 before the next multiplication and
    // the 64-bit value cannot overflow, however long the text.
    if (magnitude > kLimit) return kDefaultMaxFetchBytes;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // "2147483648" passes the loop's limit but fits only when negated, so without the minus it gives
  // the default.
  if (value > std::numeric_limits<std::int32_t>::max()) return kDefaultMaxFetchBytes;
  return static_cast<std::int32_t>(value);
}

std::int32_t max_fetch_bytes() {
  // Initialised once, even with concurrent first callers; later changes to the variable go unseen.
  static const std::int32_t value =
      parse_max_fetch_bytes(std::getenv("FLV_CLIENT_MAX_FETCH_BYTES"));
  return value;
}

ConsumerSettingsBuilder& ConsumerSettingsBuilder::topic(std::string v) {
  topic_ = std::move(v);
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::partitions(std::vector<std::uint32_t> v) {
  s_.partitions = std::move(v);
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::consumer_id(std::string v) {
  s_.consumer_id = std::move(v);
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::offset_start(Offset v) {
  s_.offset_start = v;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::offset_strategy(OffsetCommitMode v) {
  s_.offset_strategy = v;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::flush_period(std::chrono::nanoseconds v) {
  s_.flush_period = v;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::stop_at_end(bool v) {
  s_.stop_at_end = v;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::max_bytes(std::int32_t v) {
  s_.max_bytes = v;
  // Kept apart from the value, so that build() respects an explicit choice even when it equals the
  // field's initial value.
  max_bytes_set_ = true;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::isolation(codec::Isolation v) {
  s_.isolation = v;
  return *this;
}
ConsumerSettingsBuilder& ConsumerSettingsBuilder::smartmodules(
    std::vector<codec::SmartModuleInvocation> v) {
  s_.smartmodules = std::move(v);
  return *this;
}

core::ClientResult<ConsumerSettings> ConsumerSettingsBuilder::build() const {
  if (!topic_)
    return platform::unexpected(core::FluvioClientError::consumer_config(
        std::string("Missing required config option: ") + "topic"));
  // Checked after the topic, so with both missing the topic is the one reported.
  if (s_.offset_strategy != OffsetCommitMode::None && !s_.consumer_id)
    return platform::unexpected(core::FluvioClientError::consumer_config(
        "Consumer id is required when using offset strategy"));
  ConsumerSettings out = s_;
  out.topic = *topic_;
  if (!max_bytes_set_) out.max_bytes = max_fetch_bytes();
  return out;
}

namespace {

using detail::sat_add;
using detail::sat_sub;

// Into [start, last]; with start above last, start (std::clamp would be
// undefined there).
std::int64_t clamp_to(std::int64_t x, std::int64_t start, std::int64_t last) {
  // With x = 5, start = 10 and last = 3, min gives 3 and max then gives 10, the start.
  return std::max(start, std::min(x, last));
}

}  // namespace

// With offsets 100 to 250, FromBeginning 500 reaches 600 and is cut to 250; FromEnd 1000 reaches
// -750 and is raised to 100. Absolute is not held to that range: 10 stays 10, and only a negative
// is raised to 0.
std::int64_t resolve_start_offset(const OffsetStart& kind, std::int64_t start, std::int64_t last) {
  std::int64_t at = kind.n;
  switch (kind.kind) {
    case OffsetStart::Kind::Absolute: break;
    case OffsetStart::Kind::FromBeginning:
      at = clamp_to(sat_add(start, kind.n), start, last);
      break;
    case OffsetStart::Kind::FromEnd: at = clamp_to(sat_sub(last, kind.n), start, last); break;
  }
  return std::max<std::int64_t>(at, 0);
}

std::int64_t record_count(std::int64_t last, std::int64_t start_absolute) {
  return sat_sub(last, start_absolute);
}

// A leader offering 10 to 30 gets 23, one offering only 22 gets 22, and one stopping at 21 shares
// nothing with the range and gets 17.
std::int16_t stream_fetch_version(const codec::Versions& versions) {
  return transport::lookup_version(versions,
                                   static_cast<std::int16_t>(codec::api_key::kStreamFetch), 22, 23)
      .value_or(17);
}

}  // namespace fluvio::consumer
