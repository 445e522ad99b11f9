// The object served at /org/veridane/Claiming and the handler of its one
// method. The bus connection owns the object and calls the handler on its own
// thread, one call at a time, so the object needs no lock.
//
// Threads: the object and update_challenge_call() belong to the bus thread;
// the outbox handle is the only part that reaches other threads.
#pragma once

#include <string>

#include "brisk_bridge/bridge.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"

namespace brisk_dbus {

struct ClaimingInterface {
  std::string code_challenge;  // the text of the latest successful call
  brisk_bridge::FluvioOutboxSender outbox;
};

// The outbox has no receiver any more (the command loop has ended).
struct OutboxClosed {
  std::string display() const { return "channel closed"; }
  std::string debug() const { return "OutboxClosed"; }
};

// UpdateChallenge: puts the text on the outbox (waiting while it is full),
// keeps it, logs it and returns the reply text. When the outbox has no
// receiver the object is left as it was and nothing is logged.
platform::Result<std::string, OutboxClosed> update_challenge_call(ClaimingInterface& object,
                                                                  const std::string& name);

}  // namespace brisk_dbus
