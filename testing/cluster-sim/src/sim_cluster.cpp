// The facade of the simulated cluster: the controller, the SPUs it starts,
// and the calls that change and read the model; and the topic arguments of
// the cluster-sim program.
#include "cluster_sim/sim_cluster.hpp"

#include <fmt/format.h>

#include <charconv>

#include "cluster_model.hpp"

namespace testbed {

namespace codec = fluvio::codec;
using detail::ClusterModel;

namespace {

// Wall-clock time, not steady time, as it becomes the timestamp of the batches that append makes.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<ApiVersionEntry> sim_controller_api_versions() {
  using namespace codec::api_key;
  return {{kApiVersions, 0, 2}, {kObjectApiWatch, 0, 18}};
}

// The match is exact and case-sensitive: "gzip" is found, "GZIP" and an empty text give nullopt.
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

// Reads name[:partitions[:compression]]. "logs:3:gzip" splits into the name "logs", the count "3"
// and the kind "gzip"; "logs" alone keeps SimTopic's defaults for the rest. An empty name, a bad
// count or an unknown kind gives nullopt.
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
  // from_chars stops at the first character that is not a digit and still succeeds, so "3x" is
  // caught only by the check that all was read. An empty count, as in "logs:", fails with an error
  // code.
  if (ec != std::errc() || p != count.data() + count.size()) return std::nullopt;
  if (colon2 == std::string_view::npos) return t;
  auto c = parse_topic_compression(rest.substr(colon2 + 1));
  if (!c) return std::nullopt;
  t.compression = *c;
  return t;
}

// ---- SimCluster -------------------------------------------------------------

SimCluster::SimCluster() : SimCluster(Options{}) {}

// SPUs are started before topics are added, because add_topic spreads partitions without a given
// leader over the SPUs that are running. The watch handler keeps a plain pointer to the model,
// which holds because the destructor resets the controller while st_ still owns the model.
SimCluster::SimCluster(Options options)
    : st_(std::make_shared<ClusterModel>(options.auto_sync, options.mode)),
      platform_(options.platform_version),
      controller_(std::make_unique<SimPeer>(options.controller_port)) {
  controller_->set_api_versions(sim_controller_api_versions(), platform_);
  ClusterModel* s = st_.get();
  controller_->on(codec::api_key::kObjectApiWatch,
                  [s](const auto& c, const SimRequest& r) { s->on_watch(c, r); });
  for (auto id : options.spu_ids) start_spu(id);
  for (auto& t : options.topics) add_topic(std::move(t));
}

// Watches and fetch streams go first, as their entries share ownership of connections. `m` is
// released before the peers are destroyed: their handlers take it and could not finish while it
// was held here.
SimCluster::~SimCluster() {
  {
    platform::LockGuard l(st_->m);
    st_->watches.clear();
    st_->fetches.clear();
  }
  {
    platform::LockGuard l(spus_m_);
    spus_.clear();
  }
  controller_.reset();
}

// Changes the controller only. SPUs keep their own table, and those started later still get the
// platform version from the options.
void SimCluster::set_api_versions(std::vector<ApiVersionEntry> table,
                                  std::string platform_version) {
  controller_->set_api_versions(std::move(table), std::move(platform_version));
}

void SimCluster::set_mode(LeaderMode mode) {
  platform::LockGuard l(st_->m);
  st_->mode = mode;
  // Streams held back under the earlier mode may have stored batches left to send, so each is
  // pumped now instead of waiting for the next event.
  if (mode == LeaderMode::Unpaced) {
    for (auto& [key, f] : st_->fetches) st_->pump_locked(f);
  }
}

// Indexes follow start order, and one out of range throws. The reference stays good after the lock
// is released, because the vector holds pointers and its growth does not move the SPUs.
SimSpu& SimCluster::spu(std::size_t index) {
  platform::LockGuard l(spus_m_);
  return *spus_.at(index);
}

SimSpu* SimCluster::find_spu(std::int32_t id) {
  platform::LockGuard l(spus_m_);
  for (auto& s : spus_) {
    if (s->id() == id) return s.get();
  }
  return nullptr;
}

std::size_t SimCluster::spu_count() const {
  platform::LockGuard l(spus_m_);
  return spus_.size();
}

// Registers the SPU in the model before its peer exists, so its handlers find their state from the
// first request. The object is put last, because it carries the port the peer listens on. The two
// locks are taken one after the other, never nested, and put_spu_object takes `m` itself.
SimSpu& SimCluster::start_spu(std::int32_t id, bool add_object) {
  {
    platform::LockGuard l(st_->m);
    // Creates a default state if there is none; an existing one, with its scripts and records, is
    // kept.
    st_->spus[id];
    st_->running.push_back(id);
  }
  auto spu = std::make_unique<SimSpu>(id, 0, st_);
  spu->peer().set_api_versions(sim_spu_api_versions(), platform_);
  SimSpu& ref = *spu;
  {
    platform::LockGuard l(spus_m_);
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

// Given leaders are kept and the missing ones are filled in turn by partition number. With SPUs
// 5001 and 5002 running, three partitions and leaders {7}, partition 1 gets running[1 % 2] = 5002
// and partition 2 gets running[2 % 2] = 5001. With no SPU running the leader is 0.
void SimCluster::add_topic(SimTopic topic) {
  platform::LockGuard l(st_->m);
  for (std::uint32_t i = std::uint32_t(topic.leaders.size()); i < topic.partitions; ++i) {
    topic.leaders.push_back(st_->running.empty() ? 0 : st_->running[i % st_->running.size()]);
  }
  // Drops leaders given beyond the partition count, so that there is one for each partition.
  topic.leaders.resize(topic.partitions);
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> parts;
  for (std::uint32_t i = 0; i < topic.partitions; ++i) {
    // Creates the log if needed. A topic added again keeps the records of its partitions, and only
    // the leader changes.
    auto& log = st_->logs[detail::Key{topic.name, i}];
    log.leader = topic.leaders[i];
    parts.emplace_back(codec::MsgType::Update,
                       ClusterModel::partition_object(topic, i, topic.leaders[i]));
  }
  // Built before the topic is moved into the map on the next line.
  auto object = ClusterModel::topic_object(topic);
  st_->topics[topic.name] = std::move(topic);
  // Partitions are sent before the topic that they belong to. Each push is a change of its own, so
  // adding a topic raises the epoch by two.
  st_->push_changes_locked<codec::PartitionKind>(std::move(parts));
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Update, std::move(object)}});
}

// Removes what is known under the name from both sources: the objects put as given, and then the
// modelled topic with its logs. Watches are sent the deleted objects themselves, so these are
// moved or built before their entries are erased.
void SimCluster::remove_topic(const std::string& name) {
  platform::LockGuard l(st_->m);
  if (auto extra = st_->extra_topics.find(name); extra != st_->extra_topics.end()) {
    auto object = std::move(extra->second);
    st_->extra_topics.erase(extra);
    st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Delete, std::move(object)}});
  }
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> gone;
  for (auto p = st_->extra_partitions.begin(); p != st_->extra_partitions.end();) {
    const std::string& pn = p->first;
    // A partition object belongs to the topic if its name is the topic's, a dash and digits only.
    // For "logs", "logs-12" matches, while "logs-old-1" fails at the "o", since it belongs to a
    // topic "logs-old". The size check rules out "logs-" with no number.
    const bool of_topic = pn.size() > name.size() + 1 && pn.rfind(name + "-", 0) == 0 &&
                          pn.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
    if (of_topic) {
      gone.emplace_back(codec::MsgType::Delete, std::move(p->second));
      p = st_->extra_partitions.erase(p);
    } else {
      ++p;
    }
  }
  // Checked here because push_changes_locked raises the epoch even for an empty list.
  if (!gone.empty()) st_->push_changes_locked<codec::PartitionKind>(std::move(gone));
  auto it = st_->topics.find(name);
  if (it == st_->topics.end()) return;
  std::vector<std::pair<codec::MsgType, codec::PartitionObject>> parts;
  for (std::uint32_t i = 0; i < it->second.partitions; ++i) {
    parts.emplace_back(codec::MsgType::Delete,
                       ClusterModel::partition_object(it->second, i, it->second.leaders[i]));
    // The records go with the log, so a topic added later under this name starts empty.
    st_->logs.erase(detail::Key{name, i});
  }
  auto object = ClusterModel::topic_object(it->second);
  st_->topics.erase(it);
  st_->push_changes_locked<codec::PartitionKind>(std::move(parts));
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Delete, std::move(object)}});
}

// The leader is held twice, in the topic, from which partition objects are made, and in the log;
// both must change together. An unknown topic or partition changes nothing and leaves the epoch
// alone. The SPU id is not checked against those running.
void SimCluster::set_leader(const std::string& topic, std::uint32_t partition,
                            std::int32_t spu_id) {
  platform::LockGuard l(st_->m);
  auto it = st_->topics.find(topic);
  auto* log = st_->find_log(topic, partition);
  if (it == st_->topics.end() || !log) return;
  it->second.leaders[partition] = spu_id;
  log->leader = spu_id;
  st_->push_changes_locked<codec::PartitionKind>(
      {{codec::MsgType::Update, ClusterModel::partition_object(it->second, partition, spu_id)}});
}

void SimCluster::put_spu_object(codec::SpuObject object) {
  platform::LockGuard l(st_->m);
  // Copied into the map, as the same object is then moved into the change. An object with the same
  // id is replaced.
  st_->spu_objects[object.spec.id] = object;
  st_->push_changes_locked<codec::SpuKind>({{codec::MsgType::Update, std::move(object)}});
}

// Keeps the object beside the modelled topics and creates no logs, so append does not find a topic
// that exists only here.
void SimCluster::put_topic_object(codec::TopicObject object) {
  platform::LockGuard l(st_->m);
  st_->extra_topics[object.name] = object;
  st_->push_changes_locked<codec::TopicKind>({{codec::MsgType::Update, std::move(object)}});
}

void SimCluster::put_partition_object(codec::PartitionObject object) {
  platform::LockGuard l(st_->m);
  st_->extra_partitions[object.name] = object;
  st_->push_changes_locked<codec::PartitionKind>({{codec::MsgType::Update, std::move(object)}});
}

// Withdraws only the object that clients see; the SPU itself keeps running. An unknown id returns
// before the epoch is raised.
void SimCluster::remove_spu_object(std::int32_t id) {
  platform::LockGuard l(st_->m);
  auto it = st_->spu_objects.find(id);
  if (it == st_->spu_objects.end()) return;
  auto object = std::move(it->second);
  st_->spu_objects.erase(it);
  st_->push_changes_locked<codec::SpuKind>({{codec::MsgType::Delete, std::move(object)}});
}

// While this is off, changes still update the model and raise the epoch but are not sent. Turning
// it on again does not send those missed; push_full_sync can bring the watches up to date.
void SimCluster::set_auto_sync(bool on) {
  platform::LockGuard l(st_->m);
  st_->auto_sync = on;
}

std::vector<codec::TopicObject> SimCluster::topic_objects() const {
  platform::LockGuard l(st_->m);
  return st_->all_topics();
}
std::vector<codec::PartitionObject> SimCluster::partition_objects() const {
  platform::LockGuard l(st_->m);
  return st_->all_partitions();
}
std::vector<codec::SpuObject> SimCluster::spu_objects() const {
  platform::LockGuard l(st_->m);
  return st_->all_spus();
}

std::vector<SimWatch> SimCluster::watches() const {
  platform::LockGuard l(st_->m);
  std::vector<SimWatch> out;
  for (const auto& w : st_->watches) out.push_back(w.info);
  return out;
}

bool SimCluster::wait_for_watches(std::size_t n, std::chrono::milliseconds timeout) const {
  platform::UniqueLock l(st_->m);
  return st_->cv.wait_for(l.native(), timeout, [&] {
    // The thread-safety analysis treats the lambda as a function of its own and cannot see that
    // the wait holds the lock, so it is told here.
    st_->m.assert_held();
    return st_->watches.size() >= n;
  });
}

// With `to` set, only the watch of that index is served and the label is ignored; otherwise every
// watch of that label is. `make` is called once per watch, since each may have asked for another
// version. It runs under `m`, so it must not call the facade.
void SimCluster::push_encoded(
    const std::string& label, std::optional<std::size_t> to,
    const std::function<codec::ObjectApiWatchResponse(std::int16_t)>& make) {
  platform::LockGuard l(st_->m);
  for (const auto& w : st_->watches) {
    const bool mine = to ? w.info.index == *to : w.info.label == label;
    if (mine) st_->send_watch(w, make(w.info.version));
  }
}

// The label and the bytes are not checked against each other, so a test can send a label that does
// not fit its update. The empty label passed on is unused, because `to` is given.
void SimCluster::push_labelled(std::size_t to, std::string label,
                               std::vector<std::uint8_t> update_bytes) {
  auto bytes = codec::Bytes::from_vector(std::move(update_bytes));
  push_encoded({}, to, [&](std::int16_t ver) {
    return codec::ObjectApiWatchResponse{codec::TypeBuffer{ver, label, codec::ByteBuf{bytes}}};
  });
}

void SimCluster::push_full_sync(std::optional<std::size_t> to) {
  platform::LockGuard l(st_->m);
  for (const auto& w : st_->watches) {
    if (!to || w.info.index == *to) st_->full_sync_locked(w);
  }
}

// The body is neither encoded nor checked here. It goes out under the watch's correlation id, so
// the client takes it as part of that stream.
void SimCluster::push_raw(std::size_t to, const std::vector<std::uint8_t>& body) {
  platform::LockGuard l(st_->m);
  for (const auto& w : st_->watches) {
    if (w.info.index == to) w.conn->reply(w.info.correlation_id, body);
  }
}

// `label` chooses where the body breaks off: inside the label, or in what follows a complete one.
void SimCluster::push_cut_short(std::size_t to, bool label) {
  std::vector<std::uint8_t> body;
  if (label) {
    body = {0x00, 0x05, 'T', 'o'};  // a label of five bytes, two of them sent
  } else {
    body = {0x00, 0x05, 'T', 'o', 'p', 'i', 'c', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  }
  push_raw(to, body);
}

// The lock is held only to read the topic's compression. Building the batch needs nothing from the
// model, and append_batch takes the lock itself. If the topic is removed in between, append_batch
// finds no log and returns -1, as for an unknown topic or a batch that cannot be built.
std::int64_t SimCluster::append(const std::string& topic, std::uint32_t partition,
                                std::string_view value, std::optional<std::string_view> key) {
  codec::Compression kind;
  {
    platform::LockGuard l(st_->m);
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
  platform::LockGuard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  if (!log) return -1;
  return st_->store_locked(detail::Key{topic, partition}, *log, std::move(batch));
}

// Returns copies, which the caller can read without the lock. An unknown partition and an empty
// one look the same.
std::vector<StoredBatch> SimCluster::batches(const std::string& topic,
                                             std::uint32_t partition) const {
  platform::LockGuard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  return log ? log->batches : std::vector<StoredBatch>{};
}

// Copies the batches that matter under the lock and decodes them after it, so that slow decoding
// does not hold up the peers' handlers.
std::vector<StoredRecord> SimCluster::records(const std::string& topic, std::uint32_t partition,
                                              std::int64_t from) const {
  std::vector<StoredBatch> stored;
  {
    platform::LockGuard l(st_->m);
    auto* log = st_->find_log(topic, partition);
    if (!log) return {};
    for (const auto& b : log->batches) {
      // Keeps a batch if its last record is at or after `from`. One with base offset 10 and 5
      // records covers 10 to 14: it is kept for 14 (15 > 14) and left out for 15.
      if (b.base_offset + b.records > from) stored.push_back(b);
    }
  }
  std::vector<StoredRecord> out;
  for (const auto& b : stored) {
    auto records = sim_batch_records(b.batch);
    // A batch that cannot be decoded is skipped, so the offsets returned may have a gap.
    if (!records) continue;
    for (std::size_t i = 0; i < records->size(); ++i) {
      const auto& r = (*records)[i];
      StoredRecord s;
      s.offset = b.base_offset + std::int64_t(i);
      // The first batch kept may begin before `from`: with base 10 and `from` 12, records 10 and
      // 11 are passed over.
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

// Waits until the partition has stored `n` records in all, not `n` more. `reached` runs under the
// cluster's lock, on this thread if the count is already met and otherwise on the storing one, so
// it must not call the facade.
bool SimCluster::wait_for_records(const std::string& topic, std::uint32_t partition, std::size_t n,
                                  std::chrono::milliseconds timeout,
                                  std::function<void()> reached) const {
  platform::UniqueLock l(st_->m);
  auto* log = st_->find_log(topic, partition);
  if (log && log->stored_records >= std::int64_t(n)) {
    if (reached) reached();
    return true;
  }
  // The storing thread checks the wait and runs `reached`: waking this
  // thread first would put its wake-up before the answer.
  auto w = std::make_shared<detail::RecordWaiter>();
  // The wait is kept by key and not by log, so it can begin before the topic exists.
  w->key = detail::Key{topic, partition};
  w->records = std::int64_t(n);
  w->reached = std::move(reached);
  st_->record_waiters.push_back(w);
  if (w->cv.wait_for(l.native(), timeout, [&] { return w->done; })) return true;
  // Taken off the list before the lock is released, so that a later store cannot run `reached`
  // once this call has returned false.
  std::erase(st_->record_waiters, w);
  return false;
}

// The offset that the next record will get, one past the last stored; -1 if there is no such
// partition.
std::int64_t SimCluster::end_offset(const std::string& topic, std::uint32_t partition) const {
  platform::LockGuard l(st_->m);
  auto* log = st_->find_log(topic, partition);
  return log ? log->next : -1;
}

// Set beside the log's own start and end, which stay as they are: end_offset still gives the real
// end.
void SimCluster::set_offsets(const std::string& topic, std::uint32_t partition, std::int64_t start,
                             std::int64_t last) {
  platform::LockGuard l(st_->m);
  if (auto* log = st_->find_log(topic, partition)) log->offsets = std::pair{start, last};
}

void SimCluster::omit_offsets(const std::string& topic, std::uint32_t partition, bool omit) {
  platform::LockGuard l(st_->m);
  if (auto* log = st_->find_log(topic, partition)) log->omit = omit;
}

// Only the setting changes here; batches already stored are not removed by this call.
void SimCluster::keep_batches(bool keep) {
  platform::LockGuard l(st_->m);
  st_->keep_batches = keep;
}

}  // namespace testbed
