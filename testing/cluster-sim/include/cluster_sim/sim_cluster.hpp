// A simulated Fluvio cluster on loopback: a controller that serves the
// metadata watches from a small model of topics, partitions and SPUs, and
// the SPUs that the model's SPU objects point at, which store produced
// batches per partition, answer offset queries, push stream fetches and
// record offset updates and commits. Everything is spoken through the
// codec's real messages at the versions the client asks for.
//
//   testbed::SimCluster cluster({.topics = {{"greetings", 1}}});
//   // point the client at cluster.address() (the controller)
//   ... produce "hello" ...
//   ASSERT_TRUE(cluster.wait_for_records("greetings", 0, 1, 5s));
//   EXPECT_EQ(cluster.records("greetings", 0)[0].value, "hello");
//   cluster.append("greetings", 0, "to the consumer");
//   cluster.spu().fail_next_produce(ErrorCode(ErrorKind::StorageError));
//   cluster.push(WatchUpdate<TopicKind>{...});           // a hand-made update
//   cluster.controller().requests(1004);                 // the watch requests
//
// The SPUs lead as a strict partition leader (LeaderMode::Strict: sessions
// known on their own connection only, one response in flight per fetch
// stream, commits kept per consumer id) unless a test asks for
// LeaderMode::Unpaced; watches are answered and kept in sync with the model
// unless auto_sync is off. testing/README.md tells each rule whole.
//
// Threads: every member of SimCluster and SimSpu may be called from any
// thread, also from several at once; the `reached` callback of
// wait_for_records runs under the model's lock and must not call back in.
// The controller and each SPU run their handlers on their own peer's
// thread (see sim_peer.hpp), and one lock over the whole model orders
// those with the facade's calls. A SimCluster must outlive the references
// it hands out (spu(), controller()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_sim/batches.hpp"
#include "cluster_sim/sim_peer.hpp"
#include "fluvio/codec/batch.hpp"
#include "fluvio/codec/error_code.hpp"
#include "fluvio/codec/isolation.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/partition.hpp"
#include "fluvio/codec/produce.hpp"
#include "fluvio/codec/spu.hpp"
#include "fluvio/codec/stream_fetch.hpp"
#include "fluvio/codec/topic.hpp"
#include "fluvio/codec/watch.hpp"
#include "platform/thread_annotations.hpp"
#include "testing/watch_reverse.hpp"

namespace testbed {

struct SimTopic {
  SimTopic() = default;
  SimTopic(
      std::string name_, std::uint32_t partitions_ = 1,
      fluvio::codec::CompressionAlgorithm compression_ = fluvio::codec::CompressionAlgorithm::Any,
      std::vector<std::int32_t> leaders_ = {})
      : name(std::move(name_)),
        partitions(partitions_),
        compression(compression_),
        leaders(std::move(leaders_)) {}
  std::string name;
  std::uint32_t partitions = 1;
  fluvio::codec::CompressionAlgorithm compression = fluvio::codec::CompressionAlgorithm::Any;
  // The leader of each partition; empty or short: the SPUs in turn.
  std::vector<std::int32_t> leaders;
};

// "NAME:PARTITIONS:COMPRESSION" (compression none, gzip, snappy, lz4, zstd
// or any; "NAME" and "NAME:PARTITIONS" take the defaults).
std::optional<SimTopic> parse_topic_arg(std::string_view text);
std::optional<fluvio::codec::CompressionAlgorithm> parse_topic_compression(std::string_view text);

struct StoredBatch {
  std::int64_t base_offset = 0;                           // as assigned on storing
  fluvio::codec::Batch<fluvio::codec::RawRecords> batch;  // base_offset set likewise
  bool crc_ok = true;                                     // the CRC the producer sent was right
  std::int32_t records = 0;                               // last_offset_delta + 1
  // The batch as fetch responses carry it, encoded once as it is stored
  // (its CRC computed afresh); batch.records shares its bytes. Null when
  // the batch cannot be encoded: a response that holds it is not sent.
  std::shared_ptr<const std::vector<std::uint8_t>> wire;
};

struct StoredRecord {
  std::int64_t offset = 0;
  std::optional<std::string> key;
  std::string value;
};

// One watch request the controller received.
struct SimWatch {
  std::size_t index = 0;  // in arrival order, over all connections
  std::string label;      // "SPU", "Partition", "Topic" as requested
  std::int16_t version = 0;
  std::int32_t correlation_id = 0;
  std::string client_id;
  std::size_t connection = 0;
  std::vector<std::uint8_t> subscription;  // the request's payload bytes
};

// How the SPUs lead their fetch streams (see SimCluster).
enum class LeaderMode { Strict, Unpaced };

// One stream fetch an SPU received.
struct SimFetchStream {
  // The session id of its offset updates, numbered per connection from 1:
  // the session is known on `connection` only.
  std::uint32_t stream_id = 0;
  std::string topic;
  std::uint32_t partition = 0;
  std::int64_t fetch_offset = 0;
  std::int32_t max_bytes = 0;
  fluvio::codec::Isolation isolation = fluvio::codec::Isolation::ReadUncommitted;
  std::optional<std::string> consumer_id;
  std::int16_t version = 0;
  std::int32_t correlation_id = 0;
  std::size_t connection = 0;
};

struct SimOffsetUpdate {  // one entry of an UpdateOffsets request (1005)
  std::uint32_t session_id = 0;
  std::int64_t offset = 0;
  std::size_t connection = 0;  // that the request came on
  bool known = false;          // a session of that connection (else FetchSessionNotFoud)
};

struct SimOffsetCommit {  // one UpdateConsumerOffset request (1006)
  std::uint32_t session_id = 0;
  std::int64_t offset = 0;
  std::size_t connection = 0;  // that the request came on
  // From the fetch stream of that session, when the connection opened it
  // (else the commit is refused with FetchSessionNotFoud).
  std::optional<std::string> consumer_id;
  std::string topic;
  std::uint32_t partition = 0;
  // Stored as the consumer id's committed offset of the partition.
  bool stored = false;
};

// What one produce request gets; the default stores every batch and
// answers every entry.
struct ProduceScript {
  enum class Kind {
    Store,         // store and answer (after delay)
    ErrorCode,     // store nothing; every entry answers with error
    FewerEntries,  // store and answer only the first `entries` entries
    Close,         // close the connection instead of answering
    HalfClose,     // stop sending instead of answering; keep reading (and logging) requests
    CutShort,      // store, then write half of the answer and close
    Silence,       // store nothing, never answer
  };
  Kind kind = Kind::Store;
  fluvio::codec::ErrorCode error;
  std::size_t entries = 0;
  std::chrono::milliseconds delay{0};
  // Store: entry i (over all topics, in request order) answers with
  // entry_errors[i] and is not stored when that is not None.
  std::vector<fluvio::codec::ErrorCode> entry_errors;
  // Store: entry i answers with base_offsets[i] in place of the offset it
  // was stored at.
  std::vector<std::int64_t> base_offsets;
};

// The version answers of the simulated peers, for tests that change one
// entry: the controller lists the version query and the watch (1004); an
// SPU lists produce, the version query, fetch offsets, stream fetch and the
// two offset updates.
std::vector<ApiVersionEntry> sim_controller_api_versions();
std::vector<ApiVersionEntry> sim_spu_api_versions();

namespace detail {
struct ClusterModel;
}

// One simulated SPU. Made by SimCluster; listens on its own port.
class SimSpu {
 public:
  std::int32_t id() const { return id_; }
  SimPeer& peer() { return *peer_; }  // network layer: request log, faults, hold()
  std::uint16_t port() const { return peer_->port(); }
  std::string address() const { return peer_->address(); }

  // ---- produce -------------------------------------------------------
  void script_produce(ProduceScript script);  // queued: one per request
  void fail_next_produce(fluvio::codec::ErrorCode error);
  void short_next_produce(std::size_t entries);
  void close_on_next_produce();
  void half_close_on_next_produce();
  void cut_next_produce();
  void silence_next_produce();
  // Every later produce answer waits this long ("reply slowly"); 0 stops.
  void set_produce_delay(std::chrono::milliseconds delay);
  // The produce requests received, decoded.
  std::vector<fluvio::codec::ProduceRequest> produce_requests() const;

  // ---- fetch ---------------------------------------------------------
  std::vector<SimFetchStream> fetch_streams() const;
  bool wait_for_fetch_streams(std::size_t n, std::chrono::milliseconds timeout) const;
  // false: stored and appended batches are not pushed to fetch streams;
  // tests then push every response themselves.
  void set_live_fetch(bool live);
  // false: a new fetch stream gets no response until there are records.
  void set_initial_fetch_response(bool send);
  // One response on a stream (one of fetch_streams(); nothing once its
  // connection has closed): topic and stream id are filled in, the rest is
  // as given (batches of any compression, any error code). It goes out
  // whatever the pacing, and is not waited for.
  void push_fetch(const SimFetchStream& to, fluvio::codec::FetchablePartitionResponse partition);
  void push_fetch_error(const SimFetchStream& to, fluvio::codec::ErrorCode error);
  // Raw bytes as one response body on the stream (after the correlation id).
  void push_fetch_raw(const SimFetchStream& to, std::vector<std::uint8_t> body);

  // ---- offsets -------------------------------------------------------
  std::vector<SimOffsetUpdate> offset_updates() const;
  bool wait_for_offset_updates(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<SimOffsetCommit> offset_commits() const;
  bool wait_for_offset_commits(std::size_t n, std::chrono::milliseconds timeout) const;
  // The error code of every later answer (None: success).
  void answer_offset_updates_with(fluvio::codec::ErrorCode error);
  void answer_offset_commits_with(fluvio::codec::ErrorCode error);
  // The next n requests of the kind are acted on as usual (a report moves
  // its stream, a commit is stored) but never answered: a lost answer. A
  // leader that stalls altogether is peer().pause_reading().
  void drop_next_offset_update_answers(std::size_t n);
  void drop_next_offset_commit_answers(std::size_t n);

  // ---- connections ---------------------------------------------------
  void close_connections() { peer_->close_connections(); }
  void write_garbage(std::vector<std::uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef, 0xff, 0xff});
  void stop_listening() { peer_->stop_listening(); }
  bool start_listening() { return peer_->start_listening(); }

  SimSpu(std::int32_t id, std::uint16_t port, std::shared_ptr<detail::ClusterModel> st);
  ~SimSpu();
  SimSpu(const SimSpu&) = delete;
  SimSpu& operator=(const SimSpu&) = delete;

 private:
  std::int32_t id_;
  std::shared_ptr<detail::ClusterModel> st_;
  std::unique_ptr<SimPeer> peer_;
};

class SimCluster {
 public:
  struct Options {
    std::vector<std::int32_t> spu_ids{5001};
    std::vector<SimTopic> topics;
    bool auto_sync = true;
    std::uint16_t controller_port = 0;        // 0: any free port
    std::string platform_version = "0.11.0";  // of the controller and the SPUs
    LeaderMode mode = LeaderMode::Strict;
  };

  SimCluster();
  explicit SimCluster(Options options);
  ~SimCluster();
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  // ---- the controller ------------------------------------------------
  SimPeer& controller() { return *controller_; }
  std::string address() const { return controller_->address(); }
  std::uint16_t port() const { return controller_->port(); }
  // The controller's version answer (see sim_controller_api_versions()).
  void set_api_versions(std::vector<ApiVersionEntry> table, std::string platform_version);

  // ---- SPUs ----------------------------------------------------------
  // At once, for every stream: Unpaced sends on the streams held for a
  // report; Strict holds each stream from its next response on.
  void set_mode(LeaderMode mode);
  SimSpu& spu(std::size_t index = 0);
  SimSpu* find_spu(std::int32_t id);
  std::size_t spu_count() const;
  // Starts an SPU listening on a new port; with add_object its SPU object
  // joins the model.
  SimSpu& start_spu(std::int32_t id, bool add_object = true);

  // ---- the model -----------------------------------------------------
  void add_topic(SimTopic topic);
  void remove_topic(const std::string& name);
  void set_leader(const std::string& topic, std::uint32_t partition, std::int32_t spu_id);
  // Objects as given, into the model (so also into the full sync of a
  // watch that comes later): a bad endpoint, an SPU that is not running, a
  // topic with odd settings, a partition with a bad name. A topic or
  // partition put so has no log; remove_topic removes it too.
  void put_spu_object(fluvio::codec::SpuObject object);
  void put_topic_object(fluvio::codec::TopicObject object);
  void put_partition_object(fluvio::codec::PartitionObject object);
  void remove_spu_object(std::int32_t id);
  void set_auto_sync(bool on);
  // The model's objects as the controller sends them.
  std::vector<fluvio::codec::TopicObject> topic_objects() const;
  std::vector<fluvio::codec::PartitionObject> partition_objects() const;
  std::vector<fluvio::codec::SpuObject> spu_objects() const;
  // The model's SPU object for a started SPU.
  static fluvio::codec::SpuObject spu_object_for(std::int32_t id, std::uint16_t port);

  // ---- watches -------------------------------------------------------
  std::vector<SimWatch> watches() const;
  bool wait_for_watches(std::size_t n, std::chrono::milliseconds timeout) const;
  // An update to every watch of Kind's label open now, or to watch number
  // `to` whatever its label (so a wrong kind can be sent on a stream). A
  // watch that comes later does not get it: wait_for_watches() first, or
  // put the objects into the model (put_topic_object, ...).
  template <class Kind>
  void push(const fluvio::codec::WatchUpdate<Kind>& update, std::optional<std::size_t> to = {}) {
    push_encoded(std::string(Kind::kLabel), to,
                 [update](std::int16_t ver) { return fluvio::codec::watch_response(update, ver); });
  }
  // Update bytes wrapped under any label (the bytes go as they are).
  void push_labelled(std::size_t to, std::string label, std::vector<std::uint8_t> update_bytes);
  // A full sync of the model's objects of the watch's kind.
  void push_full_sync(std::optional<std::size_t> to = {});
  // Raw bytes as one response body on the watch (after the correlation id).
  void push_raw(std::size_t to, const std::vector<std::uint8_t>& body);
  // A response whose envelope is cut short: its label (label true) or its
  // byte count says more than the frame holds.
  void push_cut_short(std::size_t to, bool label = false);
  void close_controller_connections() { controller_->close_connections(); }

  // ---- records -------------------------------------------------------
  // One record stored as one batch in the topic's compression ("any":
  // none) and pushed to the partition's fetch streams; its offset, or -1
  // for an unknown partition.
  std::int64_t append(const std::string& topic, std::uint32_t partition, std::string_view value,
                      std::optional<std::string_view> key = std::nullopt);
  // A batch as given (any compression); its base offset, or -1.
  std::int64_t append_batch(const std::string& topic, std::uint32_t partition,
                            fluvio::codec::Batch<fluvio::codec::RawRecords> batch);
  std::vector<StoredBatch> batches(const std::string& topic, std::uint32_t partition) const;
  // The stored records from offset `from` on, decompressed; a batch that
  // does not decode is left out.
  std::vector<StoredRecord> records(const std::string& topic, std::uint32_t partition,
                                    std::int64_t from = 0) const;
  bool wait_for_records(const std::string& topic, std::uint32_t partition, std::size_t n,
                        std::chrono::milliseconds timeout) const;
  // The same wait, and `reached` runs the moment the partition holds n
  // records: on the thread that stored the last of them (this one when they
  // are there already), with the cluster's lock held, so it must not call
  // into the cluster. It does not run when the wait times out. A console
  // answers through it straight from the thread that stored the record.
  bool wait_for_records(const std::string& topic, std::uint32_t partition, std::size_t n,
                        std::chrono::milliseconds timeout, std::function<void()> reached) const;
  // The next offset of the partition (its log end).
  std::int64_t end_offset(const std::string& topic, std::uint32_t partition) const;
  // What offset queries report for the partition, in place of its log
  // (start, last stable); omit: the partition is left out of the answer.
  void set_offsets(const std::string& topic, std::uint32_t partition, std::int64_t start,
                   std::int64_t last);
  void omit_offsets(const std::string& topic, std::uint32_t partition, bool omit = true);
  // false: stored batches are counted, not kept (long benchmarks).
  void keep_batches(bool keep);

 private:
  void push_encoded(const std::string& label, std::optional<std::size_t> to,
                    const std::function<fluvio::codec::ObjectApiWatchResponse(std::int16_t)>& make);

  std::shared_ptr<detail::ClusterModel> st_;
  std::string platform_;  // every peer's platform version
  std::unique_ptr<SimPeer> controller_;
  mutable platform::Mutex spus_m_;
  std::vector<std::unique_ptr<SimSpu>> spus_ BRISK_GUARDED_BY(spus_m_);
};

}  // namespace testbed
