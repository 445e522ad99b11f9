#include "brisk_core/published_messages.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "platform/log.hpp"
#include "platform/random.hpp"

namespace brisk_core {

namespace {

using corvale_hems_rpc::TalvikResponse;

// Strict writing: a text that is not UTF-8 is refused rather than altered.
// The JSON writer's escapes are the ones the messages use: \" \\ \b \t \n \f
// \r, \u00xx (lower-case hex) for the other control characters, everything
// else (the solidus, DEL, non-ASCII) as it is.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::uint32_t draw_id() {
  return std::uniform_int_distribution<std::uint32_t>{}(platform::thread_random());
}

}  // namespace

std::optional<std::string> reply_message(const TalvikResponse& response,
                                         std::string_view serial_number) {
  // nlohmann::json keeps object members in ascending byte order of their
  // names, at every depth, whatever order they arrived in.
  nlohmann::json object;
  try {
    object = nlohmann::json::object();
    if (response.error) object["error"] = *response.error;
    object["id"] = response.id;
    if (response.notification) object["notification"] = *response.notification;
    // A received null never gets this far: it reads as absent.
    if (response.params && !response.params->is_null()) object["params"] = *response.params;
    if (response.status) object["status"] = std::string(json_text(*response.status));
  } catch (const nlohmann::json::exception& e) {
    BRISK_ERROR(kFluvioTarget, "Failed to convert response to JSON value: {}", e.what());
    return std::nullopt;
  }
  object["sn"] = std::string(serial_number);
  try {
    return compact(object);
  } catch (const nlohmann::json::exception& e) {
    BRISK_ERROR(kFluvioTarget, "Error serializing response: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> code_challenge_message(std::string_view challenge,
                                                  std::string_view serial_number) {
  const std::uint32_t id = draw_id();
  return code_challenge_message(challenge, serial_number, id, std::chrono::system_clock::now());
}

std::optional<std::string> code_challenge_message(std::string_view challenge,
                                                  std::string_view serial_number, std::uint32_t id,
                                                  std::chrono::system_clock::time_point now) {
  // The challenge is checked first: with both empty only its line appears.
  if (challenge.empty()) {
    BRISK_ERROR(kFluvioTarget, "Claim for Code Challenge cannot be empty");
    return std::nullopt;
  }
  if (serial_number.empty()) {
    BRISK_ERROR(kFluvioTarget, "Serial number (sn) cannot be empty");
    return std::nullopt;
  }
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["id"] = id;
  message["sn"] = std::string(serial_number);
  message["timestamp"] = rfc3339_utc(now);
  message["message"] = std::string(challenge);
  try {
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    BRISK_ERROR(kFluvioTarget, "Failed to serialize FluvioCodeChallengeMessage: {}", e.what());
    return std::nullopt;
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(t - day)};
  const auto ns = static_cast<long long>(time.subseconds().count());
  std::string fraction;
  if (ns % 1'000'000'000 == 0) {
    // A whole second: no fraction.
  } else if (ns % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    fraction = fmt::format(".{:06}", ns / 1'000);
  } else {
    fraction = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction);
}

}  // namespace brisk_core
