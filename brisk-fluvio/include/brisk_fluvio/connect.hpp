// The cluster connection loop: one connect attempt after another, with a
// warning and a growing wait after each failure, until one succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "brisk_fluvio/cluster_link.hpp"
#include "platform/backoff.hpp"
#include "platform/result.hpp"

namespace brisk_fluvio {

inline constexpr const char* kTarget = "brisk_fluvio";

// A wait in seconds as the retry line shows it: the shortest single-precision
// form, always with a fractional digit ("2.0", "2.317", "86400.0").
std::string retry_secs_text(platform::Duration d);

// One attempt: a connected link, or the connect error's text.
using ConnectAttempt =
    std::function<platform::Result<std::shared_ptr<ClusterLink>, std::string>(const std::string&)>;
// Blocks the calling thread for the wait.
using BlockingSleep = std::function<void(std::chrono::nanoseconds)>;

// Retries `attempt` for `addr` without limit: after each failure it logs
// "Failed to connect to Fluvio at <addr>, retrying in <secs>: <error>" and
// blocks the calling thread for the next back-off delay (never reset). The
// default sleep resumes after a signal for the remaining time.
std::shared_ptr<ClusterLink> connect_with_retries(const std::string& addr,
                                                  const ConnectAttempt& attempt,
                                                  const BlockingSleep& sleep = {});

}  // namespace brisk_fluvio
