// What the consumer benches share: the batch they fetch (records of 100
// bytes, each value a little different), the batch decoder alone on such
// batches as the reference, a take that empties what is ready without
// suspending, and the median, min and max of the turns.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/record.hpp"
#include "fluvio/compression/batch_records.hpp"
#include "fluvio/compression/compress.hpp"
#include "fluvio/consumer/stream.hpp"

namespace bench_consumer {

inline constexpr std::size_t kValueBytes = 100;

inline fluvio::codec::Batch<fluvio::codec::RawRecords> make_batch(fluvio::codec::Compression kind,
                                                                  std::size_t records,
                                                                  std::int64_t base_offset = 0) {
  namespace codec = fluvio::codec;
  std::vector<codec::Record> list;
  for (std::size_t i = 0; i < records; ++i) {
    codec::Record r;
    std::string v(kValueBytes, 'a');
    for (std::size_t j = 0; j < 8; ++j) v[j] = static_cast<char>('a' + (i >> (j * 3)) % 26);
    r.value = codec::RecordBytes::from(v);
    r.offset_delta = static_cast<std::int64_t>(i);
    list.push_back(std::move(r));
  }
  std::vector<std::uint8_t> bytes;
  codec::Writer w(bytes);
  (void)codec::encode_record_list(list, w);
  codec::Batch<codec::RawRecords> b;
  b.base_offset = base_offset;
  b.header.attributes = static_cast<std::int16_t>(kind);
  b.header.last_offset_delta = static_cast<std::int32_t>(records - 1);
  b.records.bytes =
      codec::Bytes::from_vector(std::move(*fluvio::compression::compress(kind, bytes)));
  return b;
}

// The reference: the batches decoded one after the other, every record's
// value looked at; records per second.
inline double decoder_rate(
    const std::vector<fluvio::codec::Batch<fluvio::codec::RawRecords>>& batches) {
  std::size_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  fluvio::compression::BatchIterator it(batches);
  while (auto item = fluvio::compression::decode_batch_records(it)) {
    auto& decoded = std::get<fluvio::compression::DecodedBatch>(*item);
    for (auto& r : decoded.records) benchmark::DoNotOptimize(r.value.size());
    records += decoded.records.size();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(records) / secs;
}

// Takes what is ready without suspending, as a select over the stream does,
// and waits only when nothing is; the records taken.
inline boost::asio::awaitable<std::size_t> take(fluvio::consumer::ConsumerStream* s,
                                                std::size_t n) {
  std::size_t got = 0;
  auto count = [&](const fluvio::consumer::ConsumerItem& item) {
    if (auto* r = std::get_if<fluvio::consumer::ConsumedRecord>(&item)) {
      benchmark::DoNotOptimize(r->record.value.size());
      ++got;
    }
  };
  while (got < n) {
    if (auto ready = s->try_take()) {
      if (!*ready) break;
      count(**ready);
      continue;
    }
    auto next = s->next();
    auto item = co_await std::move(next);
    if (!item) break;
    count(*item);
  }
  co_return got;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace bench_consumer
