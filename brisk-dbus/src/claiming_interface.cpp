#include "claiming_interface.hpp"

#include "brisk_dbus/dbus_service.hpp"
#include "platform/log.hpp"

namespace brisk_dbus {

platform::Result<std::string, OutboxClosed> update_challenge_call(ClaimingInterface& object,
                                                                  const std::string& name) {
  // Runs on the bus thread, outside the runtime, so a blocking send is the
  // right one; a full outbox holds back the calls behind this one.
  auto sent = object.outbox.send_blocking(
      brisk_bridge::FluvioEvent{brisk_bridge::FluvioEvent::CodeChallenge{name}});
  if (!sent) return platform::unexpected(OutboxClosed{});
  object.code_challenge = name;
  BRISK_INFO(kTarget, "Code challenge updated to: {}", object.code_challenge);
  return fmt::format("New Code Challenge String is: {}", object.code_challenge);
}

}  // namespace brisk_dbus
