// The facade of one simulated SPU: its scripts and switches, what it has
// recorded, and responses a test pushes on its fetch streams.
#include <algorithm>

#include "cluster_model.hpp"
#include "fluvio/codec/produce.hpp"

namespace testbed {

namespace codec = fluvio::codec;
using codec::ErrorCode;
using detail::ClusterModel;

// Connects one SPU's peer to the cluster model it shares with the rest of the simulation, and
// gives a test its view of that model. The constructor routes five request kinds to the model's
// handlers. These read the scripts and switches that the setters here leave in st_->spus[id_], and
// record what the getters copy out. Both sides meet under st_->m, and the waits sleep on st_->cv
// until a handler notifies it. Only produce_requests and write_garbage go to the peer instead of
// the model.
std::vector<ApiVersionEntry> sim_spu_api_versions() {
  using namespace codec::api_key;
  // Each entry is an API key with the lowest and highest version offered, so kUpdateOffsets is
  // offered at version 0 alone.
  return {{kProduce, 0, 25},     {kApiVersions, 0, 2},   {kFetchOffsets, 0, 23},
          {kStreamFetch, 0, 23}, {kUpdateOffsets, 0, 0}, {kUpdateConsumerOffset, 0, 23}};
}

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
  using namespace codec::api_key;
  peer_->on(kProduce, [s, id](const auto& c, const SimRequest& r) { s->on_produce(id, c, r); });
  // Passes no id: on_fetch_offsets does not compare the partition's leader, so an SPU also answers
  // offset queries for partitions led by another.
  peer_->on(kFetchOffsets, [s](const auto& c, const SimRequest& r) { s->on_fetch_offsets(c, r); });
  peer_->on(kStreamFetch,
            [s, id](const auto& c, const SimRequest& r) { s->on_stream_fetch(id, c, r); });
  peer_->on(kUpdateOffsets,
            [s, id](const auto& c, const SimRequest& r) { s->on_update_offsets(id, c, r); });
  peer_->on(kUpdateConsumerOffset, [s, id](const auto& c, const SimRequest& r) {
    s->on_update_consumer_offset(id, c, r);
  });
}

SimSpu::~SimSpu() {
  {
    // The lock covers only the erasing. A handler may be waiting for the same mutex while the peer
    // shuts down, so it must be free again before peer_.reset().
    platform::LockGuard l(st_->m);
    for (auto it = st_->fetches.begin(); it != st_->fetches.end();) {
      // erase returns the entry after the removed one, so the iterator is advanced by hand only
      // past other SPUs' streams.
      it = it->second.spu == id_ ? st_->fetches.erase(it) : std::next(it);
    }
  }
  peer_.reset();
}

void SimSpu::script_produce(ProduceScript script) {
  platform::LockGuard l(st_->m);
  // Scripts queue up and on_produce takes one from the front per readable request: after
  // fail_next_produce and then short_next_produce(1), the first request fails and the second gets
  // one entry.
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
  platform::LockGuard l(st_->m);
  // Applies to requests whose script has no delay of its own, and lasts until it is set again.
  st_->spus[id_].delay = delay;
}

std::vector<codec::ProduceRequest> SimSpu::produce_requests() const {
  std::vector<codec::ProduceRequest> out;
  // Decoded afresh from the peer's own record of requests, so those a script refused or closed on
  // are included; bodies that do not decode are skipped.
  for (const auto& r : peer_->requests(codec::api_key::kProduce)) {
    if (auto d = decode_request<codec::ProduceRequest>(r)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<SimFetchStream> SimSpu::fetch_streams() const {
  platform::LockGuard l(st_->m);
  std::vector<SimFetchStream> out;
  for (const auto& [id, f] : st_->fetches) {
    // Streams refused at opening are listed too, since on_stream_fetch stores them as dead
    // entries.
    if (f.spu == id_) out.push_back(f.info);
  }
  return out;
}

bool SimSpu::wait_for_fetch_streams(std::size_t n, std::chrono::milliseconds timeout) const {
  platform::UniqueLock l(st_->m);
  return st_->cv.wait_for(l.native(), timeout, [&] {
    st_->m.assert_held();
    return std::size_t(std::count_if(st_->fetches.begin(), st_->fetches.end(),
                                     [&](const auto& e) { return e.second.spu == id_; })) >= n;
  });
}

void SimSpu::set_live_fetch(bool live) {
  platform::LockGuard l(st_->m);
  // Stored before the pumping below, so pump_locked already runs under the new setting.
  st_->spus[id_].live = live;
  if (!live) return;
  for (auto& [id, f] : st_->fetches) {
    if (f.spu == id_) st_->pump_locked(f);
  }
}

void SimSpu::set_initial_fetch_response(bool send) {
  platform::LockGuard l(st_->m);
  // Read as a stream opens, so streams already open are not affected.
  st_->spus[id_].initial = send;
}

void SimSpu::push_fetch(const SimFetchStream& to, codec::FetchablePartitionResponse partition) {
  platform::LockGuard l(st_->m);
  auto* f = st_->find_fetch(id_, to);
  if (!f) return;
  codec::StreamFetchResponse resp;
  // Topic and stream id come from the stored entry, while the partition part goes out just as the
  // test built it.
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
  platform::LockGuard l(st_->m);
  auto* f = st_->find_fetch(id_, to);
  if (!f) return;
  // Sent under the stream's correlation id, so the client takes the bytes as that stream's next
  // response whatever they hold.
  f->conn->reply(f->info.correlation_id, std::move(body));
}

std::vector<SimOffsetUpdate> SimSpu::offset_updates() const {
  platform::LockGuard l(st_->m);
  return st_->spus[id_].updates;
}

bool SimSpu::wait_for_offset_updates(std::size_t n, std::chrono::milliseconds timeout) const {
  platform::UniqueLock l(st_->m);
  return st_->cv.wait_for(l.native(), timeout, [&] {
    st_->m.assert_held();
    // Counts the updates recorded so far, not those arriving after the call; a time-out returns
    // false.
    return st_->spus[id_].updates.size() >= n;
  });
}

std::vector<SimOffsetCommit> SimSpu::offset_commits() const {
  platform::LockGuard l(st_->m);
  return st_->spus[id_].commits;
}

bool SimSpu::wait_for_offset_commits(std::size_t n, std::chrono::milliseconds timeout) const {
  platform::UniqueLock l(st_->m);
  return st_->cv.wait_for(l.native(), timeout, [&] {
    st_->m.assert_held();
    return st_->spus[id_].commits.size() >= n;
  });
}

void SimSpu::answer_offset_updates_with(ErrorCode error) {
  platform::LockGuard l(st_->m);
  // Stays in force until replaced; an error of kind None switches it off. While set, reports are
  // recorded but move no stream.
  st_->spus[id_].update_error = std::move(error);
}

void SimSpu::answer_offset_commits_with(ErrorCode error) {
  platform::LockGuard l(st_->m);
  st_->spus[id_].commit_error = std::move(error);
}

void SimSpu::drop_next_offset_update_answers(std::size_t n) {
  platform::LockGuard l(st_->m);
  // Replaces any count still left and counts requests, not the offsets in them. The updates are
  // still recorded and applied.
  st_->spus[id_].drop_update_answers = n;
}

void SimSpu::drop_next_offset_commit_answers(std::size_t n) {
  platform::LockGuard l(st_->m);
  st_->spus[id_].drop_commit_answers = n;
}

void SimSpu::write_garbage(std::vector<std::uint8_t> bytes) {
  peer_->write_raw_to_all(std::move(bytes));
}

}  // namespace testbed
