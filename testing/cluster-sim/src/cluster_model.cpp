// The model's objects as the controller sends them, the watches that serve
// them, the partitions' logs and the fetch streams that push what the logs
// store.
#include "cluster_model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace testbed::detail {

namespace codec = fluvio::codec;

namespace {

// Responses queued on one connection beyond which a fetch stream waits
// until the client has read them, as a real peer waits on its socket.
constexpr std::size_t kMaxQueuedFetchBytes = 4u << 20;

// The count comes from the header, without unpacking the records: a last delta of 4 means 5
// records, and a negative one means none.
std::int32_t batch_record_count(const codec::Batch<codec::RawRecords>& b) {
  return b.header.last_offset_delta >= 0 ? b.header.last_offset_delta + 1 : 0;
}

}  // namespace

// ---- the model's objects ----------------------------------------------------

codec::TopicObject ClusterModel::topic_object(const SimTopic& t) {
  codec::TopicObject o;
  o.name = t.name;
  codec::ReplicaComputed computed;
  computed.params.partitions = t.partitions;
  computed.params.replication_factor = 1;
  o.spec.replicas = computed;
  o.spec.compression = t.compression;
  for (std::uint32_t i = 0; i < t.partitions; ++i) {
    // One replica per partition, its leader, in line with the replication factor of 1 above.
    // t.leaders must hold at least t.partitions entries.
    o.status.replica_map[i] = {t.leaders[i]};
  }
  return o;
}

// The leader is a parameter because all_partitions passes the one recorded in the partition's log.
// It is also the sole replica, and it appears in both spec and status.
codec::PartitionObject ClusterModel::partition_object(const SimTopic& t, std::uint32_t i,
                                                      std::int32_t leader) {
  codec::PartitionObject o;
  o.name = fmt::format("{}-{}", t.name, i);
  o.spec.leader = leader;
  o.spec.replicas = {leader};
  o.spec.compression = t.compression;
  o.status.leader.spu = leader;
  return o;
}

// Objects built from the simulated topics come first, then the ready-made extras, which are passed
// on unchanged and have no part in building partition objects.
std::vector<codec::TopicObject> ClusterModel::all_topics() const {
  std::vector<codec::TopicObject> out;
  for (const auto& [name, t] : topics) out.push_back(topic_object(t));
  for (const auto& [name, o] : extra_topics) out.push_back(o);
  return out;
}

std::vector<codec::PartitionObject> ClusterModel::all_partitions() const {
  std::vector<codec::PartitionObject> out;
  for (const auto& [key, log] : logs) {
    // Every log's topic must still be in topics: at() throws if a topic was removed while its logs
    // remain.
    out.push_back(partition_object(topics.at(key.first), key.second, log.leader));
  }
  for (const auto& [name, o] : extra_partitions) out.push_back(o);
  return out;
}

std::vector<codec::SpuObject> ClusterModel::all_spus() const {
  std::vector<codec::SpuObject> out;
  for (const auto& [id, o] : spu_objects) out.push_back(o);
  return out;
}

// ---- watches ----------------------------------------------------------------

void ClusterModel::send_watch(const WatchEntry& w, const codec::ObjectApiWatchResponse& resp) {
  w.conn->reply_message(w.info.correlation_id, w.info.version, resp);
}

// Sends the complete current list of the watched kind, stamped with the current epoch and with an
// empty list of changes. A label other than these three gets no message.
void ClusterModel::full_sync_locked(const WatchEntry& w) {
  const auto ver = w.info.version;
  if (w.info.label == codec::TopicKind::kLabel) {
    send_watch(w, codec::watch_response(
                      codec::WatchUpdate<codec::TopicKind>{epoch, {}, all_topics()}, ver));
  } else if (w.info.label == codec::PartitionKind::kLabel) {
    send_watch(w, codec::watch_response(
                      codec::WatchUpdate<codec::PartitionKind>{epoch, {}, all_partitions()}, ver));
  } else if (w.info.label == codec::SpuKind::kLabel) {
    send_watch(
        w, codec::watch_response(codec::WatchUpdate<codec::SpuKind>{epoch, {}, all_spus()}, ver));
  }
}

void ClusterModel::on_watch(const std::shared_ptr<SimConnection>& conn, const SimRequest& r) {
  auto req = decode_request<codec::ObjectApiWatchRequest>(r);
  if (!req) return;  // not a watch request we can read: no answer
  // Decoding is done before the lock is taken; from here on the watch list and the objects are
  // read and changed under m.
  platform::LockGuard l(m);
  WatchEntry w;
  // The index is the entry's position in watches, which holds because the push below happens under
  // the same lock.
  w.info.index = watches.size();
  w.info.label = req->inner.ty;
  w.info.version = r.api_version;
  w.info.correlation_id = r.correlation_id;
  w.info.client_id = r.client_id;
  w.info.connection = r.connection;
  w.info.subscription = req->inner.buf.inner.to_vector();
  w.conn = conn;
  // The first sync goes out before the entry joins watches and before waiters are woken, so
  // whoever finds the watch there knows its initial sync has already been issued.
  if (auto_sync) full_sync_locked(w);
  watches.push_back(std::move(w));
  cv.notify_all();
}

// ---- the logs ---------------------------------------------------------------

PartitionLog* ClusterModel::find_log(const std::string& topic, std::uint32_t partition) {
  auto it = logs.find(Key{topic, partition});
  return it == logs.end() ? nullptr : &it->second;
}

// A stream id is matched together with its SPU and connection, not on its own. A session whose
// connection has closed is reported as not found, even though its entry is still in fetches.
FetchEntry* ClusterModel::find_session(std::int32_t spu, std::size_t connection,
                                       std::uint32_t session) {
  for (auto& [key, f] : fetches) {
    if (f.spu == spu && f.info.connection == connection && f.info.stream_id == session)
      return f.conn->is_closed() ? nullptr : &f;
  }
  return nullptr;
}

FetchEntry* ClusterModel::find_fetch(std::int32_t spu, const SimFetchStream& s) {
  return find_session(spu, s.connection, s.stream_id);
}

// Binary search for the first batch that ends after offset, which relies on batches being in
// offset order. With batches at 0 (3 records) and 3 (2 records), offset 4 gives index 1, inside
// the second batch, and offset 5 gives 2, the position of the next batch to be stored.
std::size_t ClusterModel::batch_at(const PartitionLog& log, std::int64_t offset) {
  const auto& bs = log.batches;
  return std::size_t(std::partition_point(bs.begin(), bs.end(),
                                          [&](const StoredBatch& b) {
                                            return b.base_offset + b.records <= offset;
                                          }) -
                     bs.begin());
}

// Appends a batch at the end of the log and returns the base offset it was given. With next at 10,
// a batch of 3 records gets base 10 and moves next to 13. The counters advance even when
// keep_batches is off and the batch itself is dropped. The caller holds m.
std::int64_t ClusterModel::store_locked(const Key& key, PartitionLog& log,
                                        codec::Batch<codec::RawRecords> batch) {
  const std::int64_t base = log.next;
  const std::int32_t n = batch_record_count(batch);
  batch.base_offset = base;
  log.next += n;
  log.stored_records += n;
  if (keep_batches) {
    StoredBatch s;
    s.base_offset = base;
    s.records = n;
    // Encoded once here rather than for every response that carries it:
    // the CRC is computed once, and the records are sent from where they
    // are kept.
    if (auto wire = sim_batch_wire(batch)) {
      auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*wire));
      // The encoder computes its own CRC from the fields, so comparing it with the one that came
      // in the header shows whether the sender's was right.
      s.crc_ok = sim_wire_crc(*shared) == batch.header.crc;
      const std::size_t len = batch.records.bytes.size();
      // The records are the last len bytes of the encoding. Pointing the batch at that tail, with
      // shared ownership of the buffer, avoids keeping a second copy. len has to be read before
      // the bytes are replaced.
      batch.records.bytes = codec::Bytes::from_shared(
          shared, std::span<const std::uint8_t>(*shared).subspan(shared->size() - len));
      s.wire = std::move(shared);
    } else {
      s.crc_ok = false;
    }
    s.batch = std::move(batch);
    log.batches.push_back(std::move(s));
  }
  // Runs after the batch is in the log, since the streams look for it there.
  pump_partition_locked(key);
  // Waiters whose record count has been reached are called back, marked done, woken and removed in
  // one step, so none fires twice. The callback runs before done is set, inside this locked
  // section, so it must not try to take m again.
  std::erase_if(record_waiters, [&](const std::shared_ptr<RecordWaiter>& w) {
    if (w->key != key || log.stored_records < w->records) return false;
    if (w->reached) w->reached();
    w->done = true;
    w->cv.notify_all();
    return true;
  });
  cv.notify_all();
  return base;
}

// ---- fetch streams ----------------------------------------------------------

codec::StreamFetchResponse ClusterModel::fetch_response(const FetchEntry& f,
                                                        const PartitionLog& log) {
  codec::StreamFetchResponse resp;
  resp.topic = f.info.topic;
  resp.stream_id = f.info.stream_id;
  resp.partition.partition_index = f.info.partition;
  // The high watermark is the offset after the last stored record, so whatever is in the log
  // counts as committed.
  resp.partition.high_watermark = log.next;
  resp.partition.log_start_offset = log.start;
  return resp;
}

void ClusterModel::send_fetch(const FetchEntry& f, const codec::StreamFetchResponse& resp) {
  f.conn->reply_message(f.info.correlation_id, f.info.version, resp);
}

// Sends batches first up to but not including end as one response, assembled from shared pieces so
// that the record bytes are not copied here. A change to the response layout that puts fields
// after the records would break this.
void ClusterModel::send_stored(const FetchEntry& f, const PartitionLog& log, std::size_t first,
                               std::size_t end) {
  using Piece = std::shared_ptr<const std::vector<std::uint8_t>>;
  // The response without its records ends in the record set's length
  // (records come last in the partition, the partition last in the
  // response); the batches follow it as they were encoded when stored.
  std::vector<std::uint8_t> head(8);
  if (!codec::encode(fetch_response(f, log), head, f.info.version)) return;
  std::vector<Piece> pieces;
  pieces.reserve(end - first + 1);
  // Placeholder for the head, which can be completed only after the batch sizes have been added
  // up.
  pieces.emplace_back();
  std::size_t records = 0;
  for (std::size_t i = first; i < end; ++i) {
    const auto& wire = log.batches[i].wire;
    if (!wire) return;  // no encoding, no response (as the encoder refuses it)
    records += wire->size();
    pieces.push_back(wire);
  }
  if (records > std::size_t(INT32_MAX)) return;  // beyond the record set's length field
  codec::Writer w(head);
  // The length leaves out its own 4 bytes: a 50-byte head with 200 bytes of records gives 246.
  w.patch_be32(0, std::uint32_t(head.size() - 4 + records));
  w.patch_be32(4, std::uint32_t(f.info.correlation_id));
  w.patch_be32(head.size() - 4, std::uint32_t(records));
  pieces.front() = std::make_shared<const std::vector<std::uint8_t>>(std::move(head));
  f.conn->write_pieces(pieces);
}

// Sends what the stream has not had yet, from batch_index on, until the log is exhausted or
// something makes it wait. The position lives in the entry, so a later call resumes where this one
// stopped. Returns true if it got as far as issuing a response. The caller holds m.
bool ClusterModel::pump_locked(FetchEntry& f) {
  if (f.dead || f.waiting) return false;
  if (f.conn->is_closed()) {
    f.dead = true;
    return false;
  }
  // Not marked dead here: the position is kept, so the stream can go on once its SPU is live
  // again.
  if (!spus[f.spu].live) return false;
  PartitionLog* log = find_log(f.info.topic, f.info.partition);
  if (!log) return false;
  bool sent = false;
  while (f.batch_index < log->batches.size()) {
    // Paced, the next response waits for the report of the last one.
    if (mode == LeaderMode::Strict && f.unreported) return sent;
    if (f.conn->queued_bytes() > kMaxQueuedFetchBytes) {
      // Blocks further pumping until the connection drains, which also keeps a second callback
      // from being registered for this stream.
      f.waiting = true;
      const std::uint64_t id = f.key;
      // The callback captures the id, not the entry, because the entry may have been erased by the
      // time it runs. It takes m itself and then carries on pumping.
      f.conn->when_drained([this, id] {
        platform::LockGuard l(m);
        auto it = fetches.find(id);
        if (it == fetches.end()) return;
        it->second.waiting = false;
        pump_locked(it->second);
      });
      return sent;
    }
    const std::size_t first = f.batch_index;
    std::size_t bytes = 0;
    while (f.batch_index < log->batches.size()) {
      const auto& b = log->batches[f.batch_index].batch;
      const std::size_t size = codec::kBatchPreambleSize + b.records.bytes.size();
      // The first batch is taken whatever its size, or a batch larger than max_bytes would block
      // the stream for good. With max_bytes 1000 and sizes 600, 300 and 200, the first two go
      // together (900) and the third starts the next response. A negative limit counts as 0,
      // giving one batch per response.
      if (f.batch_index > first && bytes + size > std::size_t(std::max(f.info.max_bytes, 0))) {
        break;
      }
      bytes += size;
      ++f.batch_index;
    }
    send_stored(f, *log, first, f.batch_index);
    // In Strict mode this ends the loop at its next pass, until the flag is cleared; in other
    // modes it does not hold anything back.
    f.unreported = true;
    sent = true;
  }
  return sent;
}

// Offers new data to each stream on this partition; pump_locked itself turns away those that are
// dead, waiting or on an SPU that is not live.
void ClusterModel::pump_partition_locked(const Key& key) {
  for (auto& [id, f] : fetches) {
    if (f.info.topic == key.first && f.info.partition == key.second) pump_locked(f);
  }
}

}  // namespace testbed::detail
