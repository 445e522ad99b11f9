// The two JSON texts the daemon writes to the cluster: the reply message made
// from one energy-server response, and the code-challenge message made from
// one D-Bus UpdateChallenge call. Both are compact JSON objects; a record's
// value is the whole text, with no line end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvale_hems_rpc/rpc/response.hpp"

namespace brisk_core {

// Target of every log line about the published messages.
inline constexpr const char* kFluvioTarget = "brisk_core::fluvio";

// Logged at ERROR by whoever asked for a code-challenge message and got none.
inline constexpr const char* kCodeChallengeRefused =
    "Failed to create FluvioCodeChallengeMessage. Claim is empty or invalid.";

// The reply message: the members of the response that are present, plus "sn",
// all in ascending byte order of their names, as is every object nested in
// "params". Nothing (after an ERROR line) when the text cannot be written.
std::optional<std::string> reply_message(const corvale_hems_rpc::TalvikResponse& response,
                                         std::string_view serial_number);

// The code-challenge message {"id":..,"sn":..,"timestamp":..,"message":..},
// with a fresh random id and the current UTC time. Nothing when the challenge
// or the serial number is empty (after its ERROR line; the caller then logs
// kCodeChallengeRefused).
std::optional<std::string> code_challenge_message(std::string_view challenge,
                                                  std::string_view serial_number);

// The same with the id and the time given.
std::optional<std::string> code_challenge_message(std::string_view challenge,
                                                  std::string_view serial_number, std::uint32_t id,
                                                  std::chrono::system_clock::time_point now);

// RFC 3339 in UTC: 2025-03-01T12:00:00Z, with a fraction of 3, 6 or 9 digits
// when the time has milliseconds, microseconds or nanoseconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace brisk_core
