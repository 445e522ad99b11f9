// ValueArena: the copies that `send` makes of record keys and values, cut
// from shared chunks. A record's bytes are still its own shared buffer, but
// one allocation serves many records, and the records of a written batch
// give their chunk back together: one free per chunk on the partition
// task's thread, where a free per record would contend with the sender's
// allocations.
//
// A chunk lives while any record cut from it does. Chunks start small (a
// producer that sends one record takes 1 KiB) and double up to the batch
// size (at most 64 KiB); a value too large for a quarter of the largest
// chunk gets a buffer of its own. A new batch ends the chunk being cut, so
// the sender never shares a chunk's count with the task that releases the
// records of the batches before it.
//
// Threads: any; copy() takes the arena's own mutex for the cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fluvio/codec/record.hpp"
#include "platform/thread_annotations.hpp"

namespace fluvio::producer {

class ValueArena {
 public:
  static constexpr std::size_t kFirstChunk = 1024;
  static constexpr std::size_t kMaxChunk = std::size_t{64} * 1024;

  explicit ValueArena(std::uint64_t batch_size = kMaxChunk);

  codec::RecordBytes copy(std::string_view bytes) BRISK_EXCLUDES(mu_);
  // The next copy starts a new chunk.
  void end_chunk() BRISK_EXCLUDES(mu_);

 private:
  const std::size_t max_chunk_;
  platform::Mutex mu_;
  std::shared_ptr<std::uint8_t[]> chunk_ BRISK_GUARDED_BY(mu_);
  std::size_t size_ BRISK_GUARDED_BY(mu_) = 0;
  std::size_t used_ BRISK_GUARDED_BY(mu_) = 0;
};

}  // namespace fluvio::producer
