#include "value_arena.hpp"

#include <algorithm>
#include <cstring>

namespace fluvio::producer {

codec::RecordBytes ValueArena::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kMaxChunk / 4) return codec::RecordBytes::from(bytes);
  std::lock_guard l(mu_);
  if (size_ - used_ < bytes.size()) {
    size_ = std::max(bytes.size(), size_ == 0 ? kFirstChunk : std::min(size_ * 2, kMaxChunk));
    chunk_ = std::make_shared_for_overwrite<std::uint8_t[]>(size_);
    used_ = 0;
  }
  std::uint8_t* at = chunk_.get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return codec::RecordBytes(codec::Bytes::from_shared(chunk_, {at, bytes.size()}));
}

}  // namespace fluvio::producer
