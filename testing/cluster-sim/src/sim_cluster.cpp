#include "cluster_sim/sim_cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>

#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/produce.hpp"

namespace testing {

namespace codec = fluvio::codec;
using codec::ErrorCode;
using codec::ErrorKind;

namespace {

// Responses queued on one connection beyond which a fetch stream waits
// until the client has read them, as a real peer waits on its socket.
constexpr std::size_t kMaxQueuedFetchBytes = 4u << 20;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int32_t batch_record_count(const codec::Batch<codec::RawRecords>& b) {
  return b.header.last_offset_delta >= 0 ? b.header.last_offset_delta + 1 : 0;
}

}  // namespace

std::vector<ApiVersionEntry> sim_controller_api_versions() {
  using namespace codec::api_key;
  return {{kApiVersions, 0, 2}, {kObjectApiWatch, 0, 18}};
}

std::vector<ApiVersionEntry> sim_spu_api_versions() {
  using namespace codec::api_key;
  return {{kProduce, 0, 25},     {kApiVersions, 0, 2},   {kFetchOffsets, 0, 23},
          {kStreamFetch, 0, 23}, {kUpdateOffsets, 0, 0}, {kUpdateConsumerOffset, 0, 23}};
}

std::optional<codec::CompressionAlgorithm> parse_topic_compression(std::string_view text) {
  using A = codec::CompressionAlgorithm;
  static const std::pair<std::string_view, A> kinds[] = {{"none", A::None},     {"gzip", A::Gzip},
                                                         {"snappy", A::Snappy}, {"lz4", A::Lz4},
                                                         {"any", A::Any},       {"zstd", A::Zstd}};
  for (const auto& [name, kind] : kinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

std::optional<SimTopic> parse_topic_arg(std::string_view text) {
  SimTopic t;
  auto colon = text.find(':');
  t.name = std::string(text.substr(0, colon));
  if (t.name.empty()) return std::nullopt;
  if (colon == std::string_view::npos) return t;
  auto rest = text.substr(colon + 1);
  auto colon2 = rest.find(':');
  auto count = rest.substr(0, colon2);
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), t.partitions);
  if (ec != std::errc() || p != count.data() + count.size()) return std::nullopt;
  if (colon2 == std::string_view::npos) return t;
  auto c = parse_topic_compression(rest.substr(colon2 + 1));
  if (!c) return std::nullopt;
  t.compression = *c;
  return t;
}

namespace detail {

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
  ErrorCode update_error;
  ErrorCode commit_error;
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
  bool done = false;  // under the cluster's lock
  std::condition_variable cv;
};

struct ClusterModel {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool auto_sync = true;
  bool keep_batches = true;
  std::int64_t epoch = 0;
  std::map<std::string, SimTopic> topics;  // leaders always complete
  std::map<Key, PartitionLog> logs;
  std::map<std::int32_t, codec::SpuObject> spu_objects;
  std::map<std::string, codec::TopicObject> extra_topics;  // put as given
  std::map<std::string, codec::PartitionObject> extra_partitions;
  std::vector<std::int32_t> running;  // started SPUs, in start order
  std::map<std::int32_t, SpuState> spus;
  std::vector<WatchEntry> watches;
  LeaderMode mode = LeaderMode::Strict;
  std::map<std::uint64_t, FetchEntry> fetches;  // in the order they were opened
  std::uint64_t next_fetch = 0;
  // The next session id of each SPU connection: (SPU id, connection index).
  std::map<std::pair<std::int32_t, std::size_t>, std::uint32_t> next_session;
  std::vector<std::shared_ptr<RecordWaiter>> record_waiters;

  // ---- the model's objects ----------------------------------------------

  static codec::TopicObject topic_object(const SimTopic& t) {
    codec::TopicObject o;
    o.name = t.name;
    codec::ReplicaComputed computed;
    computed.params.partitions = t.partitions;
    computed.params.replication_factor = 1;
    o.spec.replicas = computed;
    o.spec.compression = t.compression;
    for (std::uint32_t i = 0; i < t.partitions; ++i) {
      o.status.replica_map[i] = {t.leaders[i]};
    }
    return o;
  }

  static codec::PartitionObject partition_object(const SimTopic& t, std::uint32_t i,
                                                 std::int32_t leader) {
    codec::PartitionObject o;
    o.name = fmt::format("{}-{}", t.name, i);
    o.spec.leader = leader;
    o.spec.replicas = {leader};
    o.spec.compression = t.compression;
    o.status.leader.spu = leader;
    return o;
  }

  std::vector<codec::TopicObject> all_topics() const {
    std::vector<codec::TopicObject> out;
    for (const auto& [name, t] : topics) out.push_back(topic_object(t));
    for (const auto& [name, o] : extra_topics) out.push_back(o);
    return out;
  }
  std::vector<codec::PartitionObject> all_partitions() const {
    std::vector<codec::PartitionObject> out;
    for (const auto& [key, log] : logs) {
      out.push_back(partition_object(topics.at(key.first), key.second, log.leader));
    }
    for (const auto& [name, o] : extra_partitions) out.push_back(o);
    return out;
  }
  std::vector<codec::SpuObject> all_spus() const {
    std::vector<codec::SpuObject> out;
    for (const auto& [id, o] : spu_objects) out.push_back(o);
    return out;
  }

  // ---- watches ------------------------------------------------------------

  void send_watch(const WatchEntry& w, const codec::ObjectApiWatchResponse& resp) {
    w.conn->reply_message(w.info.correlation_id, w.info.version, resp);
  }

  template <class Kind>
  void push_locked(const codec::WatchUpdate<Kind>& u) {
    for (const auto& w : watches) {
      if (w.info.label == Kind::kLabel && !w.conn->is_closed()) {
        send_watch(w, codec::watch_response(u, w.info.version));
      }
    }
  }

  template <class Kind>
  void push_changes_locked(
      std::vector<std::pair<codec::MsgType, codec::MetadataObject<Kind>>> changes) {
    ++epoch;
    if (!auto_sync || changes.empty()) return;
    codec::WatchUpdate<Kind> u;
    u.epoch = epoch;
    for (auto& [type, object] : changes) {
      u.changes.push_back(codec::WatchChange<Kind>{type, std::move(object)});
    }
    push_locked(u);
  }

  void full_sync_locked(const WatchEntry& w) {
    const auto ver = w.info.version;
    if (w.info.label == codec::TopicKind::kLabel) {
      send_watch(w, codec::watch_response(
                        codec::WatchUpdate<codec::TopicKind>{epoch, {}, all_topics()}, ver));
    } else if (w.info.label == codec::PartitionKind::kLabel) {
      send_watch(w,
                 codec::watch_response(
                     codec::WatchUpdate<codec::PartitionKind>{epoch, {}, all_partitions()}, ver));
    } else if (w.info.label == codec::SpuKind::kLabel) {
      send_watch(
          w, codec::watch_response(codec::WatchUpdate<codec::SpuKind>{epoch, {}, all_spus()}, ver));
    }
  }

  void on_watch(const std::shared_ptr<SimConnection>& conn, const SimRequest& r) {
    auto req = decode_request<codec::ObjectApiWatchRequest>(r);
    if (!req) return;  // not a watch request we can read: no answer
    std::lock_guard l(m);
    WatchEntry w;
    w.info.index = watches.size();
    w.info.label = req->inner.ty;
    w.info.version = r.api_version;
    w.info.correlation_id = r.correlation_id;
    w.info.client_id = r.client_id;
    w.info.connection = r.connection;
    w.info.subscription = req->inner.buf.inner.to_vector();
    w.conn = conn;
    if (auto_sync) full_sync_locked(w);
    watches.push_back(std::move(w));
    cv.notify_all();
  }

  // ---- the logs -----------------------------------------------------------

  PartitionLog* find_log(const std::string& topic, std::uint32_t partition) {
    auto it = logs.find(Key{topic, partition});
    return it == logs.end() ? nullptr : &it->second;
  }

  // The fetch session that a connection of an SPU opened under that id; a
  // session of another connection, or of one that has closed, is unknown.
  FetchEntry* find_session(std::int32_t spu, std::size_t connection, std::uint32_t session) {
    for (auto& [key, f] : fetches) {
      if (f.spu == spu && f.info.connection == connection && f.info.stream_id == session)
        return f.conn->is_closed() ? nullptr : &f;
    }
    return nullptr;
  }
  FetchEntry* find_fetch(std::int32_t spu, const SimFetchStream& s) {
    return find_session(spu, s.connection, s.stream_id);
  }

  // The first stored batch that holds `offset` or lies after it.
  static std::size_t batch_at(const PartitionLog& log, std::int64_t offset) {
    const auto& bs = log.batches;
    return std::size_t(std::partition_point(bs.begin(), bs.end(),
                                            [&](const StoredBatch& b) {
                                              return b.base_offset + b.records <= offset;
                                            }) -
                       bs.begin());
  }

  std::int64_t store_locked(const Key& key, PartitionLog& log,
                            codec::Batch<codec::RawRecords> batch) {
    const std::int64_t base = log.next;
    const std::int32_t n = batch_record_count(batch);
    batch.base_offset = base;
    log.next += n;
    log.stored_records += n;
    if (keep_batches) {
      StoredBatch s;
      s.base_offset = base;
      s.crc_ok = sim_batch_crc_ok(batch);
      s.records = n;
      s.batch = std::move(batch);
      log.batches.push_back(std::move(s));
    }
    pump_partition_locked(key);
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

  // ---- fetch streams ------------------------------------------------------

  codec::StreamFetchResponse fetch_response(const FetchEntry& f, const PartitionLog& log) const {
    codec::StreamFetchResponse resp;
    resp.topic = f.info.topic;
    resp.stream_id = f.info.stream_id;
    resp.partition.partition_index = f.info.partition;
    resp.partition.high_watermark = log.next;
    resp.partition.log_start_offset = log.start;
    return resp;
  }

  void send_fetch(const FetchEntry& f, const codec::StreamFetchResponse& resp) {
    f.conn->reply_message(f.info.correlation_id, f.info.version, resp);
  }

  // Sends the stored batches the stream has not had yet; true if it sent.
  bool pump_locked(FetchEntry& f) {
    if (f.dead || f.waiting) return false;
    if (f.conn->is_closed()) {
      f.dead = true;
      return false;
    }
    if (!spus[f.spu].live) return false;
    PartitionLog* log = find_log(f.info.topic, f.info.partition);
    if (!log) return false;
    bool sent = false;
    while (f.batch_index < log->batches.size()) {
      // Paced, the next response waits for the report of the last one.
      if (mode == LeaderMode::Strict && f.unreported) return sent;
      if (f.conn->queued_bytes() > kMaxQueuedFetchBytes) {
        f.waiting = true;
        const std::uint64_t id = f.key;
        f.conn->when_drained([this, id] {
          std::lock_guard l(m);
          auto it = fetches.find(id);
          if (it == fetches.end()) return;
          it->second.waiting = false;
          pump_locked(it->second);
        });
        return sent;
      }
      auto resp = fetch_response(f, *log);
      std::size_t bytes = 0;
      while (f.batch_index < log->batches.size()) {
        const auto& b = log->batches[f.batch_index].batch;
        const std::size_t size = codec::kBatchPreambleSize + b.records.bytes.size();
        if (!resp.partition.records.batches.empty() &&
            bytes + size > std::size_t(std::max(f.info.max_bytes, 0))) {
          break;
        }
        bytes += size;
        resp.partition.records.batches.push_back(b);
        ++f.batch_index;
      }
      send_fetch(f, resp);
      f.unreported = true;
      sent = true;
    }
    return sent;
  }

  void pump_partition_locked(const Key& key) {
    for (auto& [id, f] : fetches) {
      if (f.info.topic == key.first && f.info.partition == key.second) pump_locked(f);
    }
  }

  // ---- SPU requests -------------------------------------------------------

  void on_produce(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                  const SimRequest& r) {
    auto req = decode_request<codec::ProduceRequest>(r);
    if (!req) {
      conn->close_now();  // a request we cannot read: a real SPU drops the connection
      return;
    }
    std::unique_lock l(m);
    auto& me = spus[spu];
    ProduceScript s;
    if (!me.scripts.empty()) {
      s = std::move(me.scripts.front());
      me.scripts.pop_front();
    }
    if (s.kind == ProduceScript::Kind::Close) {
      conn->close_now();
      return;
    }
    if (s.kind == ProduceScript::Kind::HalfClose) {
      conn->shutdown_send();
      return;
    }
    if (s.kind == ProduceScript::Kind::Silence) return;
    if (s.delay.count() == 0) s.delay = me.delay;
    const std::size_t limit =
        s.kind == ProduceScript::Kind::FewerEntries ? s.entries : static_cast<std::size_t>(-1);
    std::size_t answered = 0;
    codec::ProduceResponse resp;
    for (auto& topic : req->topics) {
      codec::TopicProduceResponse tr;
      tr.name = topic.name;
      for (auto& pd : topic.partitions) {
        if (answered >= limit) break;
        const std::size_t index = answered++;
        codec::PartitionProduceResponse e;
        e.partition_index = pd.partition_index;
        e.log_append_time_ms = -1;
        e.base_offset = -1;
        PartitionLog* log = find_log(topic.name, pd.partition_index);
        if (s.kind == ProduceScript::Kind::ErrorCode) {
          e.error_code = s.error;
        } else if (index < s.entry_errors.size() &&
                   s.entry_errors[index].kind() != ErrorKind::None) {
          e.error_code = s.entry_errors[index];
        } else if (!topics.count(topic.name)) {
          e.error_code = ErrorCode(ErrorKind::TopicNotFound);
        } else if (!log || log->leader != spu) {
          e.error_code = ErrorCode(ErrorKind::NotLeaderForPartition);
        } else {
          const Key key{topic.name, pd.partition_index};
          for (std::size_t i = 0; i < pd.records.batches.size(); ++i) {
            const auto base = store_locked(key, *log, std::move(pd.records.batches[i]));
            if (i == 0) e.base_offset = base;
          }
          if (pd.records.batches.empty()) e.base_offset = log->next;
          e.log_start_offset = log->start;
          if (index < s.base_offsets.size()) e.base_offset = s.base_offsets[index];
        }
        tr.partitions.push_back(std::move(e));
      }
      if (!tr.partitions.empty() || topic.partitions.empty()) resp.responses.push_back(tr);
    }
    l.unlock();
    std::vector<std::uint8_t> body;
    if (!codec::encode(resp, body, r.api_version)) return;
    if (s.kind == ProduceScript::Kind::CutShort) {
      std::vector<std::uint8_t> frame = response_frame(r.correlation_id, body);
      frame.resize(frame.size() / 2);
      conn->write_raw(std::move(frame));
      conn->close();
      return;
    }
    if (s.delay.count() > 0) {
      conn->reply_after(s.delay, r.correlation_id, std::move(body));
    } else {
      conn->reply(r.correlation_id, std::move(body));
    }
  }

  void on_fetch_offsets(const std::shared_ptr<SimConnection>& conn, const SimRequest& r) {
    auto req = decode_request<codec::FetchOffsetsRequest>(r);
    if (!req) {
      conn->close_now();
      return;
    }
    codec::FetchOffsetsResponse resp;
    {
      std::lock_guard l(m);
      for (const auto& t : req->topics) {
        codec::FetchOffsetTopicResponse tr;
        tr.name = t.name;
        for (const auto& p : t.partitions) {
          codec::FetchOffsetPartitionResponse e;
          e.partition_index = p.partition_index;
          const PartitionLog* log = find_log(t.name, p.partition_index);
          if (!log) {
            e.error_code = ErrorCode(topics.count(t.name) ? ErrorKind::NotLeaderForPartition
                                                          : ErrorKind::TopicNotFound);
            e.start_offset = -1;
            e.last_stable_offset = -1;
          } else if (log->omit) {
            continue;
          } else if (log->offsets) {
            e.start_offset = log->offsets->first;
            e.last_stable_offset = log->offsets->second;
          } else {
            e.start_offset = log->start;
            e.last_stable_offset = log->next;
          }
          // A consumer id resumes just after its committed offset.
          if (log && req->consumer_id) {
            auto c = log->committed.find(*req->consumer_id);
            if (c != log->committed.end() && c->second < e.last_stable_offset)
              e.start_offset = std::max(e.start_offset, c->second + 1);
          }
          tr.partitions.push_back(std::move(e));
        }
        resp.topics.push_back(std::move(tr));
      }
    }
    conn->reply_message(r, resp);
  }

  void on_stream_fetch(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                       const SimRequest& r) {
    auto req = decode_request<codec::StreamFetchRequest>(r);
    if (!req) {
      conn->close_now();
      return;
    }
    std::lock_guard l(m);
    FetchEntry f;
    f.key = next_fetch++;
    f.info.stream_id = ++next_session[{spu, r.connection}];
    f.info.topic = req->topic;
    f.info.partition = req->partition;
    f.info.fetch_offset = req->fetch_offset;
    f.info.max_bytes = req->max_bytes;
    f.info.isolation = req->isolation;
    f.info.consumer_id = req->consumer_id;
    f.info.version = r.api_version;
    f.info.correlation_id = r.correlation_id;
    f.info.connection = r.connection;
    f.spu = spu;
    f.conn = conn;
    PartitionLog* log = find_log(req->topic, req->partition);
    if (!log || log->leader != spu) {
      f.dead = true;
      codec::StreamFetchResponse resp;
      resp.topic = f.info.topic;
      resp.stream_id = f.info.stream_id;
      resp.partition.partition_index = f.info.partition;
      resp.partition.error_code = ErrorCode(ErrorKind::NotLeaderForPartition);
      send_fetch(f, resp);
    } else {
      f.batch_index = batch_at(*log, req->fetch_offset);
    }
    auto [it, inserted] = fetches.emplace(f.key, std::move(f));
    if (!it->second.dead) {
      const bool sent = pump_locked(it->second);
      if (!sent && spus[spu].initial) send_fetch(it->second, fetch_response(it->second, *log));
    }
    cv.notify_all();
  }

  void on_update_offsets(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                         const SimRequest& r) {
    auto req = decode_request<codec::UpdateOffsetsRequest>(r);
    if (!req) {
      conn->close_now();
      return;
    }
    codec::UpdateOffsetsResponse resp;
    {
      std::lock_guard l(m);
      auto& me = spus[spu];
      std::vector<FetchEntry*> moved;
      for (const auto& u : req->offsets) {
        FetchEntry* f = find_session(spu, r.connection, u.session_id);
        me.updates.push_back({u.session_id, u.offset, r.connection, f != nullptr});
        codec::OffsetUpdateStatus st;
        st.session_id = u.session_id;
        if (me.update_error.kind() != ErrorKind::None) {
          st.error = me.update_error;
        } else if (!f) {
          st.error = ErrorCode(ErrorKind::FetchSessionNotFoud);
        } else if (mode == LeaderMode::Strict) {
          // The stream goes on from the reported position: the next
          // records, or again those the consumer says it has not had.
          const PartitionLog* log = find_log(f->info.topic, f->info.partition);
          if (log) f->batch_index = batch_at(*log, u.offset);
          f->unreported = false;
          moved.push_back(f);
        }
        resp.status.push_back(std::move(st));
      }
      cv.notify_all();
      // Answered before the stream's next response goes out.
      conn->reply_message(r, resp);
      for (auto* f : moved) pump_locked(*f);
    }
  }

  void on_update_consumer_offset(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                                 const SimRequest& r) {
    auto req = decode_request<codec::UpdateConsumerOffsetRequest>(r);
    if (!req) {
      conn->close_now();
      return;
    }
    codec::UpdateConsumerOffsetResponse resp;
    resp.offset = req->offset;
    {
      std::lock_guard l(m);
      auto& me = spus[spu];
      SimOffsetCommit c;
      c.session_id = req->session_id;
      c.offset = req->offset;
      c.connection = r.connection;
      const FetchEntry* f = find_session(spu, r.connection, req->session_id);
      if (f) {
        c.consumer_id = f->info.consumer_id;
        c.topic = f->info.topic;
        c.partition = f->info.partition;
      }
      if (me.commit_error.kind() != ErrorKind::None) {
        resp.error_code = me.commit_error;
      } else if (!f) {
        resp.error_code = ErrorCode(ErrorKind::FetchSessionNotFoud);
      } else if (f->info.consumer_id) {
        // Stored for the stream's consumer id: its next offset query
        // resumes after it.
        PartitionLog* log = find_log(f->info.topic, f->info.partition);
        if (log) log->committed[*f->info.consumer_id] = req->offset;
        c.stored = log != nullptr;
      }
      me.commits.push_back(std::move(c));
      cv.notify_all();
    }
    conn->reply_message(r, resp);
  }
};

}  // namespace detail

using detail::ClusterModel;

// ---- SimSpu -----------------------------------------------------------------

namespace {
ProduceScript script_of(ProduceScript::Kind kind) {
  ProduceScript s;
  s.kind = kind;
  return s;
}
}  // namespace

SimSpu::SimSpu(std::int32_t id, std::uint16_t port, std::shared_ptr<ClusterModel> st)
    : id_(id), st_(std::move(st)), peer_(std::make_unique<SimPeer>(port)) {
  peer_->set_api_versions(sim_spu_api_versions(), "0.11.0");
  // The state outlives the peer (peer_ is released first), so the handlers
  // hold it plainly.
  ClusterModel* s = st_.get();
  peer_->on(0, [s, id](const auto& c, const SimRequest& r) { s->on_produce(id, c, r); });
  peer_->on(1002, [s](const auto& c, const SimRequest& r) { s->on_fetch_offsets(c, r); });
  peer_->on(1003, [s, id](const auto& c, const SimRequest& r) { s->on_stream_fetch(id, c, r); });
  peer_->on(1005, [s, id](const auto& c, const SimRequest& r) { s->on_update_offsets(id, c, r); });
  peer_->on(1006, [s, id](const auto& c, const SimRequest& r) {
    s->on_update_consumer_offset(id, c, r);
  });
}

SimSpu::~SimSpu() {
  {
    std::lock_guard l(st_->m);
    for (auto it = st_->fetches.begin(); it != st_->fetches.end();) {
      it = it->second.spu == id_ ? st_->fetches.erase(it) : std::next(it);
    }
  }
  peer_.reset();
}

void SimSpu::script_produce(ProduceScript script) {
  std::lock_guard l(st_->m);
  st_->spus[id_].scripts.push_back(std::move(script));
}
void SimSpu::fail_next_produce(ErrorCode error) {
  ProduceScript s;
  s.kind = ProduceScript::Kind::ErrorCode;
  s.error = std::move(error);
  script_produce(std::move(s));
}
void SimSpu::short_next_produce(std::size_t entries) {
  ProduceScript s;
  s.kind = ProduceScript::Kind::FewerEntries;
  s.entries = entries;
  script_produce(std::move(s));
}
void SimSpu::close_on_next_produce() { script_produce(script_of(ProduceScript::Kind::Close)); }
void SimSpu::half_close_on_next_produce() {
  script_produce(script_of(ProduceScript::Kind::HalfClose));
}
void SimSpu::cut_next_produce() { script_produce(script_of(ProduceScript::Kind::CutShort)); }
void SimSpu::silence_next_produce() { script_produce(script_of(ProduceScript::Kind::Silence)); }

void SimSpu::set_produce_delay(std::chrono::milliseconds delay) {
  std::lock_guard l(st_->m);
  st_->spus[id_].delay = delay;
}

std::vector<codec::ProduceRequest> SimSpu::produce_requests() const {
  std::vector<codec::ProduceRequest> out;
  for (const auto& r : peer_->requests(0)) {
    if (auto d = decode_request<codec::ProduceRequest>(r)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<SimFetchStream> SimSpu::fetch_streams() const {
  std::lock_guard l(st_->m);
  std::vector<SimFetchStream> out;
  for (const auto& [id, f] : st_->fetches) {
    if (f.spu == id_) out.push_back(f.info);
  }
  return out;
}

bool SimSpu::wait_for_fetch_streams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->m);
  return st_->cv.wait_for(l, timeout, [&] {
    return std::size_t(std::count_if(st_->fetches.begin(), st_->fetches.end(),
                                     [&](const auto& e) { return e.second.spu == id_; })) >= n;
  });
}

void SimSpu::set_live_fetch(bool live) {
  std::lock_guard l(st_->m);
  st_->spus[id_].live = live;
  if (!live) return;
  for (auto& [id, f] : st_->fetches) {
    if (f.spu == id_) st_->pump_locked(f);
  }
}

void SimSpu::set_initial_fetch_response(bool send) {
  std::lock_guard l(st_->m);
  st_->spus[id_].initial = send;
}

void SimSpu::push_fetch(const SimFetchStream& to, codec::FetchablePartitionResponse partition) {
  std::lock_guard l(st_->m);
  auto* f = st_->find_fetch(id_, to);
  if (!f) return;
  codec::StreamFetchResponse resp;
  resp.topic = f->info.topic;
  resp.stream_id = f->info.stream_id;
  resp.partition = std::move(partition);
  st_->send_fetch(*f, resp);
}

void SimSpu::push_fetch_error(const SimFetchStream& to, ErrorCode error) {
  codec::FetchablePartitionResponse p;
  p.partition_index = to.partition;
  p.error_code = std::move(error);
  push_fetch(to, std::move(p));
}

void SimSpu::push_fetch_raw(const SimFetchStream& to, std::vector<std::uint8_t> body) {
  std::lock_guard l(st_->m);
  auto* f = st_->find_fetch(id_, to);
  if (!f) return;
  f->conn->reply(f->info.correlation_id, std::move(body));
}

std::vector<SimOffsetUpdate> SimSpu::offset_updates() const {
  std::lock_guard l(st_->m);
  return st_->spus[id_].updates;
}

bool SimSpu::wait_for_offset_updates(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->m);
  return st_->cv.wait_for(l, timeout, [&] { return st_->spus[id_].updates.size() >= n; });
}

std::vector<SimOffsetCommit> SimSpu::offset_commits() const {
  std::lock_guard l(st_->m);
  return st_->spus[id_].commits;
}

bool SimSpu::wait_for_offset_commits(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->m);
  return st_->cv.wait_for(l, timeout, [&] { return st_->spus[id_].commits.size() >= n; });
}

void SimSpu::answer_offset_updates_with(ErrorCode error) {
  std::lock_guard l(st_->m);
  st_->spus[id_].update_error = std::move(error);
}

void SimSpu::answer_offset_commits_with(ErrorCode error) {
  std::lock_guard l(st_->m);
  st_->spus[id_].commit_error = std::move(error);
}

void SimSpu::write_garbage(std::vector<std::uint8_t> bytes) {
  peer_->write_raw_to_all(std::move(bytes));
}

// ---- SimCluster -------------------------------------------------------------

SimCluster::SimCluster() : SimCluster(Options{}) {}

SimCluster::SimCluster(Options options)
    : st_(std::make_shared<ClusterModel>()),
      platform_(options.platform_version),
      controller_(std::make_unique<SimPeer>(options.controller_port)) {
  st_->auto_sync = options.auto_sync;
  st_->mode = options.mode;
  controller_->set_api_versions(sim_controller_api_versions(), platform_);
  ClusterModel* s = st_.get();
  controller_->on(1004, [s](const auto& c, const SimRequest& r) { s->on_watch(c, r); });
  for (auto id : options.spu_ids) start_spu(id);
  for (auto& t : options.topics) add_topic(std::move(t));
}

SimCluster::~SimCluster() {
  {
    std::lock_guard l(st_->m);
    st_->watches.clear();
    st_->fetches.clear();
  }
  {
    std::lock_guard l(spus_m_);
    spus_.clear();
  }
  controller_.reset();
}

void SimCluster::set_api_versions(std::vector<ApiVersionEntry> table,
                                  std::string platform_version) {
  controller_->set_api_versions(std::move(table), std::move(platform_version));
}

void SimCluster::set_mode(LeaderMode mode) {
  std::lock_guard l(st_->m);
  st_->mode = mode;
  if (mode == LeaderMode::Unpaced) {
    for (auto& [key, f] : st_->fetches) st_->pump_locked(f);
  }
}

SimSpu& SimCluster::spu(std::size_t index) {
  std::lock_guard l(spus_m_);
  return *spus_.at(index);
}

SimSpu* SimCluster::find_spu(std::int32_t id) {
  std::lock_guard l(spus_m_);
  for (auto& s : spus_) {
    if (s->id() == id) return s.get();
  }
  return nullptr;
}

std::size_t SimCluster::spu_count() const {
  std::lock_guard l(spus_m_);
  return spus_.size();
}

SimSpu& SimCluster::start_spu(std::int32_t id, bool add_object) {
  {
    std::lock_guard l(st_->m);
    st_->spus[id];
    st_->running.push_back(id);
  }
  auto spu = std::make_unique<SimSpu>(id, 0, st_);
  spu->peer().set_api_versions(sim_spu_api_versions(), platform_);
  SimSpu& ref = *spu;
  {
    std::lock_guard l(spus_m_);
    spus_.push_back(std::move(spu));
  }
  if (add_object) put_spu_object(spu_object_for(id, ref.port()));
  return ref;
}

codec::SpuObject SimCluster::spu_object_for(std::int32_t id, std::uint16_t port) {
  codec::SpuObject o;
  o.name = fmt::format("spu-{}", id);
  o.spec.id = id;
  o.spec.public_endpoint.port = port;
  codec::ExternalAddress a;
  a.ip = "127.0.0.1";
  o.spec.public_endpoint.addresses = {a};
  o.spec.private_endpoint.port = port;
  o.spec.private_endpoint.host = "127.0.0.1";
  return o;
}

void SimCluster::add_topic(SimTopic topic) {
  std::lock_guard l(st_->m);
  const auto& running = st_->running;
  for (std::uint32_t i = std::uint32_t(topic.leaders.size()); i < topic.partitions; ++i) {
    topic.leaders.push_back(running.empty() ? 0 : running[i % running.size()]);
  }
  topic.leaders.resize(topic.partitions);
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> parts;
  for (std::uint32_t i = 0; i < topic.partitions; ++i) {
    auto& log = st_->logs[detail::Key{topic.name, i}];
    log.leader = topic.leaders[i];
    parts.emplace_back(codec::MsgType::Update,
                       ClusterModel::partition_object(topic, i, topic.leaders[i]));
  }
  auto object = ClusterModel::topic_object(topic);
  st_->topics[topic.name] = std::move(topic);
  st_->push_changes_locked<codec::PartitionKind>(std::move(parts));
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Update, std::move(object)}});
}

void SimCluster::remove_topic(const std::string& name) {
  std::lock_guard l(st_->m);
  if (auto extra = st_->extra_topics.find(name); extra != st_->extra_topics.end()) {
    auto object = std::move(extra->second);
    st_->extra_topics.erase(extra);
    st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Delete, std::move(object)}});
  }
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> gone;
  for (auto p = st_->extra_partitions.begin(); p != st_->extra_partitions.end();) {
    const std::string& pn = p->first;
    const bool of_topic = pn.size() > name.size() + 1 && pn.rfind(name + "-", 0) == 0 &&
                          pn.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
    if (of_topic) {
      gone.emplace_back(codec::MsgType::Delete, std::move(p->second));
      p = st_->extra_partitions.erase(p);
    } else {
      ++p;
    }
  }
  if (!gone.empty()) st_->push_changes_locked<codec::PartitionKind>(std::move(gone));
  auto it = st_->topics.find(name);
  if (it == st_->topics.end()) return;
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> parts;
  for (std::uint32_t i = 0; i < it->second.partitions; ++i) {
    parts.emplace_back(codec::MsgType::Delete,
                       ClusterModel::partition_object(it->second, i, it->second.leaders[i]));
    st_->logs.erase(detail::Key{name, i});
  }
  auto object = ClusterModel::topic_object(it->second);
  st_->topics.erase(it);
  st_->push_changes_locked<codec::PartitionKind>(std::move(parts));
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Delete, std::move(object)}});
}

void SimCluster::set_leader(const std::string& topic, std::uint32_t partition,
                            std::int32_t spu_id) {
  std::lock_guard l(st_->m);
  auto it = st_->topics.find(topic);
  auto* log = st_->find_log(topic, partition);
  if (it == st_->topics.end() || !log) return;
  it->second.leaders[partition] = spu_id;
  log->leader = spu_id;
  st_->push_changes_locked<codec::PartitionKind>(
      {{codec::MsgType::Update, ClusterModel::partition_object(it->second, partition, spu_id)}});
}

void SimCluster::put_spu_object(codec::SpuObject object) {
  std::lock_guard l(st_->m);
  st_->spu_objects[object.spec.id] = object;
  st_->push_changes_locked<codec::SpuKind>({{codec::MsgType::Update, std::move(object)}});
}

void SimCluster::put_topic_object(codec::TopicObject object) {
  std::lock_guard l(st_->m);
  st_->extra_topics[object.name] = object;
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Update, std::move(object)}});
}

void SimCluster::put_partition_object(codec::PartitionObject object) {
  std::lock_guard l(st_->m);
  st_->extra_partitions[object.name] = object;
  st_->push_changes_locked<codec::PartitionKind>({{codec::MsgType::Update, std::move(object)}});
}

void SimCluster::remove_spu_object(std::int32_t id) {
  std::lock_guard l(st_->m);
  auto it = st_->spu_objects.find(id);
  if (it == st_->spu_objects.end()) return;
  auto object = std::move(it->second);
  st_->spu_objects.erase(it);
  st_->push_changes_locked<codec::SpuKind>({{codec::MsgType::Delete, std::move(object)}});
}

void SimCluster::set_auto_sync(bool on) {
  std::lock_guard l(st_->m);
  st_->auto_sync = on;
}

std::vector<codec::TopicObject> SimCluster::topic_objects() const {
  std::lock_guard l(st_->m);
  return st_->all_topics();
}
std::vector<codec::PartitionObject> SimCluster::partition_objects() const {
  std::lock_guard l(st_->m);
  return st_->all_partitions();
}
std::vector<codec::SpuObject> SimCluster::spu_objects() const {
  std::lock_guard l(st_->m);
  return st_->all_spus();
}

std::vector<SimWatch> SimCluster::watches() const {
  std::lock_guard l(st_->m);
  std::vector<SimWatch> out;
  for (const auto& w : st_->watches) out.push_back(w.info);
  return out;
}

bool SimCluster::wait_for_watches(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->m);
  return st_->cv.wait_for(l, timeout, [&] { return st_->watches.size() >= n; });
}

void SimCluster::push_encoded(std::string label, std::optional<std::size_t> to,
                              std::function<codec::ObjectApiWatchResponse(std::int16_t)> make) {
  std::lock_guard l(st_->m);
  for (const auto& w : st_->watches) {
    const bool mine = to ? w.info.index == *to : w.info.label == label;
    if (mine) st_->send_watch(w, make(w.info.version));
  }
}

void SimCluster::push_labelled(std::size_t to, std::string label,
                               std::vector<std::uint8_t> update_bytes) {
  auto bytes = codec::Bytes::from_vector(std::move(update_bytes));
  push_encoded({}, to, [&](std::int16_t ver) {
    return codec::ObjectApiWatchResponse{codec::TypeBuffer{ver, label, codec::ByteBuf{bytes}}};
  });
}

void SimCluster::push_full_sync(std::optional<std::size_t> to) {
  std::lock_guard l(st_->m);
  for (const auto& w : st_->watches) {
    if (!to || w.info.index == *to) st_->full_sync_locked(w);
  }
}

void SimCluster::push_raw(std::size_t to, std::vector<std::uint8_t> body) {
  std::lock_guard l(st_->m);
  for (const auto& w : st_->watches) {
    if (w.info.index == to) w.conn->reply(w.info.correlation_id, body);
  }
}

void SimCluster::push_cut_short(std::size_t to, bool label) {
  std::vector<std::uint8_t> body;
  if (label) {
    body = {0x00, 0x05, 'T', 'o'};  // a label of five bytes, two of them sent
  } else {
    body = {0x00, 0x05, 'T', 'o', 'p', 'i', 'c', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  }
  push_raw(to, std::move(body));
}

std::int64_t SimCluster::append(const std::string& topic, std::uint32_t partition,
                                std::string_view value, std::optional<std::string_view> key) {
  codec::Compression kind;
  {
    std::lock_guard l(st_->m);
    auto it = st_->topics.find(topic);
    if (it == st_->topics.end()) return -1;
    kind = compression_for(it->second.compression);
  }
  auto batch = sim_batch({sim_record(value, key)}, kind, now_ms());
  if (!batch) return -1;
  return append_batch(topic, partition, std::move(*batch));
}

std::int64_t SimCluster::append_batch(const std::string& topic, std::uint32_t partition,
                                      codec::Batch<codec::RawRecords> batch) {
  std::lock_guard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  if (!log) return -1;
  return st_->store_locked(detail::Key{topic, partition}, *log, std::move(batch));
}

std::vector<StoredBatch> SimCluster::batches(const std::string& topic,
                                             std::uint32_t partition) const {
  std::lock_guard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  return log ? log->batches : std::vector<StoredBatch>{};
}

std::vector<StoredRecord> SimCluster::records(const std::string& topic, std::uint32_t partition,
                                              std::int64_t from) const {
  std::vector<StoredBatch> stored;
  {
    std::lock_guard l(st_->m);
    auto* log = st_->find_log(topic, partition);
    if (!log) return {};
    for (const auto& b : log->batches) {
      if (b.base_offset + b.records > from) stored.push_back(b);
    }
  }
  std::vector<StoredRecord> out;
  for (const auto& b : stored) {
    auto records = sim_batch_records(b.batch);
    if (!records) continue;
    for (std::size_t i = 0; i < records->size(); ++i) {
      const auto& r = (*records)[i];
      StoredRecord s;
      s.offset = b.base_offset + std::int64_t(i);
      if (s.offset < from) continue;
      if (r.key) s.key = std::string(r.key->as_text());
      s.value = std::string(r.value.as_text());
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool SimCluster::wait_for_records(const std::string& topic, std::uint32_t partition, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  return wait_for_records(topic, partition, n, timeout, {});
}

bool SimCluster::wait_for_records(const std::string& topic, std::uint32_t partition, std::size_t n,
                                  std::chrono::milliseconds timeout,
                                  std::function<void()> reached) const {
  std::unique_lock l(st_->m);
  auto* log = st_->find_log(topic, partition);
  if (log && log->stored_records >= std::int64_t(n)) {
    if (reached) reached();
    return true;
  }
  // The storing thread checks the wait and runs `reached`: waking this
  // thread first would put its wake-up before the answer.
  auto w = std::make_shared<detail::RecordWaiter>();
  w->key = detail::Key{topic, partition};
  w->records = std::int64_t(n);
  w->reached = std::move(reached);
  st_->record_waiters.push_back(w);
  if (w->cv.wait_for(l, timeout, [&] { return w->done; })) return true;
  std::erase(st_->record_waiters, w);
  return false;
}

std::int64_t SimCluster::end_offset(const std::string& topic, std::uint32_t partition) const {
  std::lock_guard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  return log ? log->next : -1;
}

void SimCluster::set_offsets(const std::string& topic, std::uint32_t partition, std::int64_t start,
                             std::int64_t last) {
  std::lock_guard l(st_->m);
  if (auto* log = st_->find_log(topic, partition)) log->offsets = std::pair{start, last};
}

void SimCluster::omit_offsets(const std::string& topic, std::uint32_t partition, bool omit) {
  std::lock_guard l(st_->m);
  if (auto* log = st_->find_log(topic, partition)) log->omit = omit;
}

void SimCluster::keep_batches(bool keep) {
  std::lock_guard l(st_->m);
  st_->keep_batches = keep;
}

}  // namespace testing
