// The simulated cluster's shared state: the model of topics, partitions and
// SPUs that the controller's watches serve, the partitions' logs, the open
// watches and fetch streams, and what each SPU has been scripted to do and
// has recorded. The facade (SimCluster, SimSpu) changes and reads it; the
// request handlers of the controller (cluster_model.cpp) and of the SPUs
// (spu_handlers.cpp) answer from it.
//
// Threads: every peer's own thread runs its handlers, and the test's (or a
// console's) threads call the facade, all at once. Every member below that
// changes after construction is guarded by `m`; the *_locked members and
// the lookups require it, and the handlers take it themselves. Watch and
// fetch stream responses are written under `m`, so that each stream's go
// out in the order the model made them. `cv` wakes the facade's waits on
// every change one may wait for; a wait for records has a condition
// variable of its own (RecordWaiter).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster_sim/sim_cluster.hpp"
#include "platform/thread_annotations.hpp"

namespace testbed::detail {

struct PartitionLog {
  std::int32_t leader = 0;
  std::int64_t start = 0;
  std::int64_t next = 0;
  std::int64_t stored_records = 0;
  std::vector<StoredBatch> batches;
  std::optional<std::pair<std::int64_t, std::int64_t>> offsets;
  bool omit = false;
  std::map<std::string, std::int64_t> committed;  // by consumer id
};

struct WatchEntry {
  SimWatch info;
  std::shared_ptr<SimConnection> conn;
};

struct FetchEntry {
  SimFetchStream info;
  std::int32_t spu = 0;
  std::shared_ptr<SimConnection> conn;
  std::size_t batch_index = 0;  // the first stored batch not yet sent
  bool waiting = false;         // for the connection to drain
  bool dead = false;
  std::uint64_t key = 0;  // in `fetches`
  // Paced: a response with records has gone and its position report has
  // not come yet.
  bool unreported = false;
};

struct SpuState {
  std::deque<ProduceScript> scripts;
  std::chrono::milliseconds delay{0};
  bool live = true;
  bool initial = true;
  std::vector<SimOffsetUpdate> updates;
  std::vector<SimOffsetCommit> commits;
  fluvio::codec::ErrorCode update_error;
  fluvio::codec::ErrorCode commit_error;
  // Requests acted on but never answered (drop_next_*_answers).
  std::size_t drop_update_answers = 0;
  std::size_t drop_commit_answers = 0;
};

using Key = std::pair<std::string, std::uint32_t>;

// A wait for a partition to hold `records` records (see wait_for_records).
// It has a condition variable of its own: on the cluster's, every request
// that an SPU records (an offset update, say) would wake the waiting
// thread for nothing.
struct RecordWaiter {
  Key key;
  std::int64_t records = 0;
  std::function<void()> reached;
  bool done = false;  // under the cluster's lock (which the analysis cannot name from here)
  std::condition_variable cv;
};

struct ClusterModel {
  ClusterModel(bool auto_sync_, LeaderMode mode_) : auto_sync(auto_sync_), mode(mode_) {}

  mutable platform::Mutex m;
  mutable std::condition_variable cv;
  bool auto_sync BRISK_GUARDED_BY(m) = true;
  bool keep_batches BRISK_GUARDED_BY(m) = true;
  std::int64_t epoch BRISK_GUARDED_BY(m) = 0;
  std::map<std::string, SimTopic> topics BRISK_GUARDED_BY(m);  // leaders always complete
  std::map<Key, PartitionLog> logs BRISK_GUARDED_BY(m);
  std::map<std::int32_t, fluvio::codec::SpuObject> spu_objects BRISK_GUARDED_BY(m);
  // Put as given.
  std::map<std::string, fluvio::codec::TopicObject> extra_topics BRISK_GUARDED_BY(m);
  std::map<std::string, fluvio::codec::PartitionObject> extra_partitions BRISK_GUARDED_BY(m);
  std::vector<std::int32_t> running BRISK_GUARDED_BY(m);  // started SPUs, in start order
  std::map<std::int32_t, SpuState> spus BRISK_GUARDED_BY(m);
  std::vector<WatchEntry> watches BRISK_GUARDED_BY(m);
  LeaderMode mode BRISK_GUARDED_BY(m) = LeaderMode::Strict;
  // In the order they were opened.
  std::map<std::uint64_t, FetchEntry> fetches BRISK_GUARDED_BY(m);
  std::uint64_t next_fetch BRISK_GUARDED_BY(m) = 0;
  // The next session id of each SPU connection: (SPU id, connection index).
  std::map<std::pair<std::int32_t, std::size_t>, std::uint32_t> next_session BRISK_GUARDED_BY(m);
  std::vector<std::shared_ptr<RecordWaiter>> record_waiters BRISK_GUARDED_BY(m);

  // ---- the model's objects (cluster_model.cpp) ----------------------------

  static fluvio::codec::TopicObject topic_object(const SimTopic& t);
  static fluvio::codec::PartitionObject partition_object(const SimTopic& t, std::uint32_t i,
                                                         std::int32_t leader);
  std::vector<fluvio::codec::TopicObject> all_topics() const BRISK_REQUIRES(m);
  std::vector<fluvio::codec::PartitionObject> all_partitions() const BRISK_REQUIRES(m);
  std::vector<fluvio::codec::SpuObject> all_spus() const BRISK_REQUIRES(m);

  // ---- watches (cluster_model.cpp) ----------------------------------------

  static void send_watch(const WatchEntry& w, const fluvio::codec::ObjectApiWatchResponse& resp);

  template <class Kind>
  void push_locked(const fluvio::codec::WatchUpdate<Kind>& u) BRISK_REQUIRES(m) {
    for (const auto& w : watches) {
      if (w.info.label == Kind::kLabel && !w.conn->is_closed()) {
        send_watch(w, fluvio::codec::watch_response(u, w.info.version));
      }
    }
  }

  // A change of the model: a new epoch, and with auto_sync the changes to
  // every open watch of their kind.
  template <class Kind>
  void push_changes_locked(
      std::vector<std::pair<fluvio::codec::MsgType, fluvio::codec::MetadataObject<Kind>>> changes)
      BRISK_REQUIRES(m) {
    ++epoch;
    if (!auto_sync || changes.empty()) return;
    fluvio::codec::WatchUpdate<Kind> u;
    u.epoch = epoch;
    for (auto& [type, object] : changes) {
      u.changes.push_back(fluvio::codec::WatchChange<Kind>{type, std::move(object)});
    }
    push_locked(u);
  }

  void full_sync_locked(const WatchEntry& w) BRISK_REQUIRES(m);

  // The controller's handler of watch requests.
  void on_watch(const std::shared_ptr<SimConnection>& conn, const SimRequest& r) BRISK_EXCLUDES(m);

  // ---- the logs (cluster_model.cpp) ---------------------------------------

  PartitionLog* find_log(const std::string& topic, std::uint32_t partition) BRISK_REQUIRES(m);
  // The fetch session that a connection of an SPU opened under that id; a
  // session of another connection, or of one that has closed, is unknown.
  FetchEntry* find_session(std::int32_t spu, std::size_t connection, std::uint32_t session)
      BRISK_REQUIRES(m);
  FetchEntry* find_fetch(std::int32_t spu, const SimFetchStream& s) BRISK_REQUIRES(m);
  // The first stored batch that holds `offset` or lies after it.
  static std::size_t batch_at(const PartitionLog& log, std::int64_t offset);
  // Stores a batch at the log's end, sends it to the partition's streams
  // and ends the record waits it completes; its base offset.
  std::int64_t store_locked(const Key& key, PartitionLog& log,
                            fluvio::codec::Batch<fluvio::codec::RawRecords> batch)
      BRISK_REQUIRES(m);

  // ---- fetch streams (cluster_model.cpp) ----------------------------------

  static fluvio::codec::StreamFetchResponse fetch_response(const FetchEntry& f,
                                                           const PartitionLog& log);
  static void send_fetch(const FetchEntry& f, const fluvio::codec::StreamFetchResponse& resp);
  // The response of the stream's stored batches [first, end): the same
  // bytes as send_fetch of a response holding them, sent without copying
  // the batches.
  static void send_stored(const FetchEntry& f, const PartitionLog& log, std::size_t first,
                          std::size_t end);
  // Sends the stored batches the stream has not had yet; true if it sent.
  bool pump_locked(FetchEntry& f) BRISK_REQUIRES(m);
  void pump_partition_locked(const Key& key) BRISK_REQUIRES(m);

  // ---- the SPUs' request handlers (spu_handlers.cpp) ----------------------

  void on_produce(std::int32_t spu, const std::shared_ptr<SimConnection>& conn, const SimRequest& r)
      BRISK_EXCLUDES(m);
  void on_fetch_offsets(const std::shared_ptr<SimConnection>& conn, const SimRequest& r)
      BRISK_EXCLUDES(m);
  void on_stream_fetch(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                       const SimRequest& r) BRISK_EXCLUDES(m);
  void on_update_offsets(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                         const SimRequest& r) BRISK_EXCLUDES(m);
  void on_update_consumer_offset(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                                 const SimRequest& r) BRISK_EXCLUDES(m);
};

}  // namespace testbed::detail
