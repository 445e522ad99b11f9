/*
 * Copies bytes to the free end of the current chunk and returns views that share its ownership, so
 * dropping the chunk leaves earlier records valid.
 */
#include "value_arena.hpp"

#include <algorithm>
#include <cstring>

namespace fluvio::producer {

ValueArena::ValueArena(std::uint64_t batch_size)
    : max_chunk_(
          static_cast<std::size_t>(std::clamp<std::uint64_t>(batch_size, kFirstChunk, kMaxChunk))) {
}

codec::RecordBytes ValueArena::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > max_chunk_ / 4) return codec::RecordBytes::from(bytes);
  platform::LockGuard l(mu_);
  if (!chunk_ || size_ - used_ < bytes.size()) {
    // size_ outlives end_chunk(), so growth continues across batches: after a 2048-byte chunk
    // comes 4096. A first value of 5000 bytes gets a 5000-byte chunk.
    size_ = std::max(bytes.size(), size_ == 0 ? kFirstChunk : std::min(size_ * 2, max_chunk_));
    chunk_ = std::make_shared_for_overwrite<std::uint8_t[]>(size_);
    used_ = 0;
  }
  std::uint8_t* at = chunk_.get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return codec::RecordBytes(codec::Bytes::from_shared(chunk_, {at, bytes.size()}));
}

void ValueArena::end_chunk() {
  platform::LockGuard l(mu_);
  chunk_.reset();
  used_ = 0;
}

}  // namespace fluvio::producer
