// pending_requests: request id -> the one-shot reply slot of the call that
// waits for it. Shared by the client handle and the dispatch.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvale_hems_rpc/rpc/response.hpp"
#include "platform/oneshot.hpp"

namespace corvale_hems_rpc {

using ReplySlot = platform::OneShotSender<TalvikResponse>;

class PendingRequests {
 public:
  // Registers `slot` for `id` and returns the entry's own tag. When `id` is
  // already pending the earlier entry stays, and the slot is handed back.
  struct Inserted {
    std::optional<std::uint64_t> tag;
    std::optional<ReplySlot> rejected;
  };
  Inserted insert(std::uint64_t id, ReplySlot slot);

  // Takes the entry for `id` (the dispatch, on a reply): one step, so one
  // reply can be taken by one dispatch only.
  std::optional<ReplySlot> remove(std::uint64_t id);

  // Removes the entry for `id` only if it is still the one registered with
  // `tag`; a call never removes another call's entry. True if it was there.
  bool remove_own(std::uint64_t id, std::uint64_t tag);

  bool contains(std::uint64_t id) const;
  std::size_t size() const;
  // {1: Sender { closed: false }, ...}
  std::string debug() const;

 private:
  struct Entry {
    std::uint64_t tag;
    ReplySlot slot;
  };
  mutable std::mutex mu_;  // never held across a suspension
  std::unordered_map<std::uint64_t, Entry> map_;
  std::uint64_t next_tag_ = 0;
};

}  // namespace corvale_hems_rpc
