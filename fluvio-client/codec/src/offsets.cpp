/*
 * Formats one partition's offset reply as a single line, with the error code in its debug form.
 */
#include "fluvio/codec/offsets.hpp"

#include <fmt/format.h>

namespace fluvio::codec {

std::string fetch_offset_partition_response_display(const FetchOffsetPartitionResponse& v) {
  return fmt::format("error: {}, partition: {}, start: {}, last: {}", debug_string(v.error_code),
                     v.partition_index, v.start_offset, v.last_stable_offset);
}

}  // namespace fluvio::codec
