/*
 * Adds up the encoded size of one partition's fetch response in its version 0 layout, so a field
 * that joins that layout must join this sum too.
 */
#include "fluvio/codec/stream_fetch.hpp"

namespace fluvio::codec {

std::size_t default_fetch_partition_response_size(const FetchablePartitionResponse& v) {
  constexpr ApiVersion ver = 0;  // below the version that adds next_filter_offset
  return write_size(v.partition_index, ver) + error_code_write_size(v.error_code) +
         write_size(v.high_watermark, ver) + write_size(v.log_start_offset, ver) +
         write_size(v.aborted, ver) + write_size(v.records, ver);
}

}  // namespace fluvio::codec
