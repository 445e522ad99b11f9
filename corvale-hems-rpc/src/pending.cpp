/*
 * Holds reply slots by request id under one mutex that every method takes. A successful insert
 * returns a new tag for its entry; remove goes by id alone, while remove_own also needs that tag.
 */
#include "corvale_hems_rpc/pending.hpp"

#include <algorithm>
#include <vector>

namespace corvale_hems_rpc {

PendingRequests::Inserted PendingRequests::insert(std::uint64_t id, ReplySlot slot) {
  platform::LockGuard lk(mu_);
  // An id already present keeps its entry: the new slot goes back to the caller and no tag is used
  // up.
  if (map_.count(id)) return {std::nullopt, std::move(slot)};
  std::uint64_t tag = next_tag_++;
  map_.emplace(id, Entry{tag, std::move(slot)});
  return {tag, std::nullopt};
}

std::optional<ReplySlot> PendingRequests::remove(std::uint64_t id) {
  platform::LockGuard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  ReplySlot slot = std::move(it->second.slot);
  map_.erase(it);
  return slot;
}

bool PendingRequests::remove_own(std::uint64_t id, std::uint64_t tag) {
  std::optional<ReplySlot> gone;  // dropped after the lock is released
  platform::LockGuard lk(mu_);
  auto it = map_.find(id);
  // If id 7 was stored under tag 4, removed and stored again under tag 5, remove_own(7, 4) leaves
  // the newer entry alone.
  if (it == map_.end() || it->second.tag != tag) return false;
  gone.emplace(std::move(it->second.slot));
  map_.erase(it);
  return true;
}

bool PendingRequests::contains(std::uint64_t id) const {
  platform::LockGuard lk(mu_);
  return map_.count(id) != 0;
}

std::size_t PendingRequests::size() const {
  platform::LockGuard lk(mu_);
  return map_.size();
}

std::string PendingRequests::debug() const {
  std::vector<std::pair<std::uint64_t, std::string>> items;
  {
    platform::LockGuard lk(mu_);
    for (const auto& [id, e] : map_) items.emplace_back(id, e.slot.debug());
  }
  std::sort(items.begin(), items.end());
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i].first) + ": " + items[i].second;
  }
  return out + "}";
}

}  // namespace corvale_hems_rpc
