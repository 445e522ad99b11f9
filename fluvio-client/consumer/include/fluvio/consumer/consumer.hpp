// Opening a consumer: one call that opens every chosen partition of a topic
// (offset query, start offset, fetch stream) and returns their merged
// record stream.
//
// The bridge's command consumer is the simple case:
//
//   auto settings = ConsumerSettingsBuilder()
//                       .topic("pondmark-command")             // every partition
//                       .consumer_id("corvale-hems")
//                       .offset_start(Offset::from_beginning(0))
//                       .offset_strategy(OffsetCommitMode::Auto)  // flushed every 10 s
//                       .build();                              // cannot fail here
//   auto stream = co_await open_consumer(client, *settings);  // on the client's executor
//   ... platform::select(*stream, outbox, token) ...           // see stream.hpp
//
// Each record's offset is committed one record behind as records are taken
// (every flush period) and the last one taken when the stream is released;
// releasing never waits for the commit, which the partition's offset task
// sends on its own. Nothing reopens a stream that has ended or whose leader
// connection was lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "fluvio/consumer/settings.hpp"
#include "fluvio/consumer/stream.hpp"
#include "fluvio/core/client.hpp"
#include "fluvio/core/error.hpp"
#include "platform/task_tracker.hpp"

namespace fluvio::consumer {

// The most partitions a consumer opens: the count comes from the cluster
// and drives one offset query, one fetch stream and one task each.
inline constexpr std::int64_t kMaxConsumedPartitions = 65536;

// Opens the partitions one after the other in partition order, in the
// calling task, which must run on the client's executor: the partitions'
// pumps and offset tasks start there (counted in `tasks`). The first
// failure ends the open and releases the partitions opened before it.
// Failures: the pool's start; the topic look-up's own I/O error;
// TopicNotFound; a partition count above kMaxConsumedPartitions (Io,
// InvalidData); per partition the leader handle's error, Socket for a failed
// offset query, Io "no replica offset for: {topic}-{partition}", and the
// fetch stream's error.
boost::asio::awaitable<core::AnyResult<ConsumerStream>> open_consumer(
    core::FluvioClient& client, ConsumerSettings settings, platform::TaskTracker tasks = {});

}  // namespace fluvio::consumer
