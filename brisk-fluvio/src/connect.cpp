#include "brisk_fluvio/connect.hpp"

#include <charconv>
#include <thread>

#include "platform/log.hpp"

namespace brisk_fluvio {

std::string retry_secs_text(platform::Duration d) {
  // Whole seconds plus the nanoseconds' fraction, each a float and added in
  // single precision. A double sum rounded once to float is one step away
  // for some waits: 2.097 s prints 2.0970001 here, 2.097 that way.
  const float secs = float(d.secs) + float(d.nanos) / 1e9f;
  char buf[64];
  // Fixed notation without a precision is the shortest form that reads back
  // to the same float; it never uses an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  std::string text(buf, ec == std::errc{} ? end : buf);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::shared_ptr<ClusterLink> connect_with_retries(const std::string& addr,
                                                  const ConnectAttempt& attempt,
                                                  const BlockingSleep& sleep) {
  platform::ReconnectBackoff backoff;
  for (;;) {
    auto link = attempt(addr);
    if (link) return std::move(link).value();
    const platform::Duration wait = platform::next_backoff_delay(backoff);
    BRISK_WARN(kTarget, "Failed to connect to Fluvio at {}, retrying in {}: {}", addr,
               retry_secs_text(wait), link.error());
    // libstdc++'s sleep_for resumes nanosleep after EINTR with the time left.
    if (sleep) {
      sleep(wait.to_chrono());
    } else {
      std::this_thread::sleep_for(wait.to_chrono());
    }
  }
}

}  // namespace brisk_fluvio
