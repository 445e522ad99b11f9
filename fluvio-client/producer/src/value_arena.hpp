// ValueArena: the copies that `send` makes of record keys and values, cut
// from shared chunks. A record's bytes are still its own shared buffer, but
// one allocation serves many records, and the records of a written batch
// give their chunk back together: one free per chunk on the partition
// task's thread, where a free per record would contend with the sender's
// allocations.
//
// A chunk lives while any record cut from it does, so at most one partly
// used chunk outlives the records queued. Chunks start small (a producer
// that sends one record takes 1 KiB) and double up to 64 KiB; a value too
// large for a quarter of a chunk gets a buffer of its own.
//
// Threads: any; copy() takes the arena's own mutex for the cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "fluvio/codec/record.hpp"

namespace fluvio::producer {

class ValueArena {
 public:
  static constexpr std::size_t kFirstChunk = 1024;
  static constexpr std::size_t kMaxChunk = 64 * 1024;

  codec::RecordBytes copy(std::string_view bytes);

 private:
  std::mutex mu_;
  std::shared_ptr<std::uint8_t[]> chunk_;  // under mu_
  std::size_t size_ = 0;                   // under mu_
  std::size_t used_ = 0;                   // under mu_
};

}  // namespace fluvio::producer
