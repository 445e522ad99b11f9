// Record batches as the simulated SPU needs them: building a batch of
// records in any compression (to append or push one), checking a received
// batch's CRC, and reading a batch's records back (decompressed) for the
// tests' assertions. The compression here is written apart from the
// client's own, directly on the libraries' documented formats, so that a
// test compares the two rather than one with itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/codec/topic.hpp"
#include "platform/result.hpp"

namespace testbed {

template <class T>
using SimResult = platform::Result<T, std::string>;

// gzip (zlib, level 6), the Snappy framing format, the LZ4 frame format,
// zstd (level 1); None returns the bytes unchanged.
SimResult<std::vector<std::uint8_t>> sim_compress(fluvio::codec::Compression kind,
                                                  std::span<const std::uint8_t> data);
// Stops with an error past max_out bytes of output.
SimResult<std::vector<std::uint8_t>> sim_decompress(fluvio::codec::Compression kind,
                                                    std::span<const std::uint8_t> data,
                                                    std::size_t max_out = 256u << 20);

// A record with a value and an optional key.
fluvio::codec::Record sim_record(std::string_view value,
                                 std::optional<std::string_view> key = std::nullopt);

// A batch of the records, their offset deltas 0, 1, ..., compressed as
// asked; base_offset 0 (the SPU sets it when it stores the batch).
SimResult<fluvio::codec::Batch<fluvio::codec::RawRecords>> sim_batch(
    std::vector<fluvio::codec::Record> records, fluvio::codec::Compression kind,
    std::int64_t first_timestamp = 0);

// The batch's records, decompressed and decoded.
SimResult<std::vector<fluvio::codec::Record>> sim_batch_records(
    const fluvio::codec::Batch<fluvio::codec::RawRecords>& batch);

// The batch as the wire carries it (preamble, header, records), its CRC
// computed afresh from its fields, as every batch a peer sends is encoded;
// nothing when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> sim_batch_wire(
    const fluvio::codec::Batch<fluvio::codec::RawRecords>& batch);
// The CRC an encoded batch carries (its bytes 17 to 20).
std::uint32_t sim_wire_crc(std::span<const std::uint8_t> wire);

// The CRC-32C of the batch as the header carries it, computed afresh.
std::uint32_t sim_batch_crc(const fluvio::codec::Batch<fluvio::codec::RawRecords>& batch);
inline bool sim_batch_crc_ok(const fluvio::codec::Batch<fluvio::codec::RawRecords>& batch) {
  return sim_batch_crc(batch) == batch.header.crc;
}

// The batch compression a topic's setting asks for ("any" gives none).
fluvio::codec::Compression compression_for(fluvio::codec::CompressionAlgorithm topic);

}  // namespace testbed
