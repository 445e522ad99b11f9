// pending_requests: request id -> the one-shot reply slot of the call that
// waits for it. Shared by the client handle and the dispatch.
//
// Threads: any method from any thread at once. Calls register and remove
// their own entries from the workers they run on, while the dispatch takes
// entries from the parser's; every method takes the lock for its one step
// only, never across a suspension, and drops a taken slot after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvale_hems_rpc/rpc/response.hpp"
#include "platform/oneshot.hpp"
#include "platform/thread_annotations.hpp"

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
  Inserted insert(std::uint64_t id, ReplySlot slot) BRISK_EXCLUDES(mu_);

  // Takes the entry for `id` (the dispatch, on a reply): one step, so one
  // reply can be taken by one dispatch only.
  std::optional<ReplySlot> remove(std::uint64_t id) BRISK_EXCLUDES(mu_);

  // Removes the entry for `id` only if it is still the one registered with
  // `tag`; a call never removes another call's entry. True if it was there.
  bool remove_own(std::uint64_t id, std::uint64_t tag) BRISK_EXCLUDES(mu_);

  bool contains(std::uint64_t id) const BRISK_EXCLUDES(mu_);
  std::size_t size() const BRISK_EXCLUDES(mu_);
  // {1: Sender { closed: false }, ...}
  std::string debug() const BRISK_EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t tag;
    ReplySlot slot;
  };
  mutable platform::Mutex mu_;  // never held across a suspension
  std::unordered_map<std::uint64_t, Entry> map_ BRISK_GUARDED_BY(mu_);
  std::uint64_t next_tag_ BRISK_GUARDED_BY(mu_) = 0;
};

}  // namespace corvale_hems_rpc
