// The SPUs' request handlers: produce (with its scripted faults), offset
// queries, stream fetches and the two offset updates, each answered from the
// model with the codec's messages at the version of the request.
#include <algorithm>

#include "cluster_model.hpp"
#include "fluvio/codec/offsets.hpp"
#include "fluvio/codec/produce.hpp"

namespace testbed::detail {

namespace codec = fluvio::codec;
using codec::ErrorCode;
using codec::ErrorKind;

namespace {

// The request's body, decoded; a body it cannot read closes the connection
// at once, as a real SPU drops it, and comes back as the decoding error.
template <class R>
codec::Result<R> decode_or_close(const std::shared_ptr<SimConnection>& conn, const SimRequest& r) {
  auto req = decode_request<R>(r);
  if (!req) conn->close_now();
  return req;
}

}  // namespace

void ClusterModel::on_produce(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                              const SimRequest& r) {
  // Decoded before the script queue is touched, so an unreadable body uses up no script.
  auto req = decode_or_close<codec::ProduceRequest>(conn, r);
  if (!req) return;
  platform::UniqueLock l(m);
  auto& me = spus[spu];
  ProduceScript s;
  if (!me.scripts.empty()) {
    s = std::move(me.scripts.front());
    me.scripts.pop_front();
  }
  // Close, HalfClose and Silence return before the store loop, so the request's records do not
  // reach the log. Silence also leaves the connection open.
  if (s.kind == ProduceScript::Kind::Close) {
    conn->close_now();
    return;
  }
  if (s.kind == ProduceScript::Kind::HalfClose) {
    conn->shutdown_send();
    return;
  }
  if (s.kind == ProduceScript::Kind::Silence) return;
  // A script's zero delay means the SPU's general one.
  if (s.delay.count() == 0) s.delay = me.delay;
  // Converting -1 to size_t gives its largest value, which serves as no limit.
  const std::size_t limit =
      s.kind == ProduceScript::Kind::FewerEntries ? s.entries : static_cast<std::size_t>(-1);
  std::size_t answered = 0;
  codec::ProduceResponse resp;
  for (auto& topic : req->topics) {
    codec::TopicProduceResponse tr;
    tr.name = topic.name;
    for (auto& pd : topic.partitions) {
      // Leaves only the inner loop; later topics reach the limit at once and add nothing. With a
      // limit of 1 and entries a, b, c, only a is stored and answered.
      if (answered >= limit) break;
      // The index runs on across topics: with two topics of two partitions each, the second
      // topic's first entry is index 2 in entry_errors and base_offsets.
      const std::size_t index = answered++;
      codec::PartitionProduceResponse e;
      e.partition_index = pd.partition_index;
      e.log_append_time_ms = -1;
      // Stays -1 in the error branches below, none of which stores anything.
      e.base_offset = -1;
      PartitionLog* log = find_log(topic.name, pd.partition_index);
      if (s.kind == ProduceScript::Kind::ErrorCode) {
        // Scripted errors are checked before the model's own, so they apply even to an unknown
        // topic or a partition led elsewhere.
        e.error_code = s.error;
      } else if (index < s.entry_errors.size() && s.entry_errors[index].kind() != ErrorKind::None) {
        // An entry of kind None, or a list too short to reach the index, lets the partition go on
        // normally: {None, MessageTooLarge} stores the first entry and refuses the second.
        e.error_code = s.entry_errors[index];
      } else if (!topics.count(topic.name)) {
        e.error_code = ErrorCode(ErrorKind::TopicNotFound);
      } else if (!log || log->leader != spu) {
        // The topic exists here, but the partition is unknown or another SPU leads it.
        e.error_code = ErrorCode(ErrorKind::NotLeaderForPartition);
      } else {
        const Key key{topic.name, pd.partition_index};
        for (std::size_t i = 0; i < pd.records.batches.size(); ++i) {
          const auto base = store_locked(key, *log, std::move(pd.records.batches[i]));
          // The answer names the first batch's offset, however many batches follow it.
          if (i == 0) e.base_offset = base;
        }
        // With nothing to store, the answer gives the log's end.
        if (pd.records.batches.empty()) e.base_offset = log->next;
        e.log_start_offset = log->start;
        // Changes the answer only; the log keeps the offsets it assigned.
        if (index < s.base_offsets.size()) e.base_offset = s.base_offsets[index];
      }
      tr.partitions.push_back(std::move(e));
    }
    // A topic that came without partitions is still answered, while one whose entries all fell
    // past the limit is left out.
    if (!tr.partitions.empty() || topic.partitions.empty()) resp.responses.push_back(tr);
  }
  // The response and the delay are local by now, so encoding and sending need no lock.
  l.unlock();
  std::vector<std::uint8_t> body;
  if (!codec::encode(resp, body, r.api_version)) return;
  if (s.kind == ProduceScript::Kind::CutShort) {
    std::vector<std::uint8_t> frame = response_frame(r.correlation_id, body);
    // The frame is built whole and then halved, so its length field promises more than arrives: a
    // 40-byte frame announces 36 bytes after the count and delivers 16. The records are already
    // stored by this point.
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

void ClusterModel::on_fetch_offsets(const std::shared_ptr<SimConnection>& conn,
                                    const SimRequest& r) {
  auto req = decode_or_close<codec::FetchOffsetsRequest>(conn, r);
  if (!req) return;
  codec::FetchOffsetsResponse resp;
  {
    platform::LockGuard l(m);
    for (const auto& t : req->topics) {
      codec::FetchOffsetTopicResponse tr;
      tr.name = t.name;
      for (const auto& p : t.partitions) {
        codec::FetchOffsetPartitionResponse e;
        e.partition_index = p.partition_index;
        const PartitionLog* log = find_log(t.name, p.partition_index);
        if (!log) {
          // A known topic without this partition and an unknown topic get different errors; both
          // offsets are then -1.
          e.error_code = ErrorCode(topics.count(t.name) ? ErrorKind::NotLeaderForPartition
                                                        : ErrorKind::TopicNotFound);
          e.start_offset = -1;
          e.last_stable_offset = -1;
        } else if (log->omit) {
          // Leaves the partition out of the answer, though its topic is still listed.
          continue;
        } else if (log->offsets) {
          // Offsets set on the log by hand take the place of its real ones.
          e.start_offset = log->offsets->first;
          e.last_stable_offset = log->offsets->second;
        } else {
          e.start_offset = log->start;
          e.last_stable_offset = log->next;
        }
        // A consumer id resumes just after its committed offset.
        if (log && req->consumer_id) {
          auto c = log->committed.find(*req->consumer_id);
          // A commit at or past the end offset is ignored, and max keeps the start from falling
          // below the log's. With offsets 0 to 3, a commit of 1 gives start 2 and a commit of 2
          // gives 3, the end.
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

void ClusterModel::on_stream_fetch(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                                   const SimRequest& r) {
  auto req = decode_or_close<codec::StreamFetchRequest>(conn, r);
  if (!req) return;
  platform::LockGuard l(m);
  FetchEntry f;
  f.key = next_fetch++;
  // Stream ids count from 1 for each pair of SPU and connection, so the first streams of two
  // connections are both 1. An id therefore identifies a stream only together with its connection.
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
    // A refused stream is answered with the error and still stored below, marked dead so that it
    // is not pumped here.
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
  // f is moved from here on, so the steps below work on the stored entry.
  auto [it, inserted] = fetches.emplace(f.key, std::move(f));
  if (!it->second.dead) {
    const bool sent = pump_locked(it->second);
    // Sent only when the pump had nothing to send and the SPU's initial switch is on. log is not
    // null here, as a missing log made the entry dead.
    if (!sent && spus[spu].initial) send_fetch(it->second, fetch_response(it->second, *log));
  }
  cv.notify_all();
}

void ClusterModel::on_update_offsets(std::int32_t spu, const std::shared_ptr<SimConnection>& conn,
                                     const SimRequest& r) {
  auto req = decode_or_close<codec::UpdateOffsetsRequest>(conn, r);
  if (!req) return;
  codec::UpdateOffsetsResponse resp;
  {
    platform::LockGuard l(m);
    auto& me = spus[spu];
    std::vector<FetchEntry*> moved;
    for (const auto& u : req->offsets) {
      // Looked up by connection as well, so a report for another connection's session finds
      // nothing.
      FetchEntry* f = find_session(spu, r.connection, u.session_id);
      // Recorded before any check, so refused reports appear too; the last field tells whether the
      // session was known.
      me.updates.push_back({u.session_id, u.offset, r.connection, f != nullptr});
      codec::OffsetUpdateStatus st;
      st.session_id = u.session_id;
      if (me.update_error.kind() != ErrorKind::None) {
        // The test's error comes first and also keeps the stream where it is.
        st.error = me.update_error;
      } else if (!f) {
        st.error = ErrorCode(ErrorKind::FetchSessionNotFoud);
      } else if (mode == LeaderMode::Strict) {
        // The stream goes on from the reported position: the next
        // records, or again those the consumer says it has not had.
        const PartitionLog* log = find_log(f->info.topic, f->info.partition);
        if (log) f->batch_index = batch_at(*log, u.offset);
        f->unreported = false;
        // Only noted here, because the pumping has to wait until the answer is out.
        moved.push_back(f);
      }
      resp.status.push_back(std::move(st));
    }
    cv.notify_all();
    // Answered before the stream's next response goes out.
    if (me.drop_update_answers > 0) {
      // Only the answer is lost: the streams below still move on.
      --me.drop_update_answers;
    } else {
      // Sent with the lock held, so no other thread can pump a stream between this answer and the
      // pumping below.
      conn->reply_message(r, resp);
    }
    for (auto* f : moved) pump_locked(*f);
  }
}

void ClusterModel::on_update_consumer_offset(std::int32_t spu,
                                             const std::shared_ptr<SimConnection>& conn,
                                             const SimRequest& r) {
  auto req = decode_or_close<codec::UpdateConsumerOffsetRequest>(conn, r);
  if (!req) return;
  codec::UpdateConsumerOffsetResponse resp;
  // Echoed back even when the commit is refused.
  resp.offset = req->offset;
  {
    platform::LockGuard l(m);
    auto& me = spus[spu];
    SimOffsetCommit c;
    c.session_id = req->session_id;
    c.offset = req->offset;
    c.connection = r.connection;
    const FetchEntry* f = find_session(spu, r.connection, req->session_id);
    // For an unknown session the record keeps only its session id, offset and connection.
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
      // Overwrites the earlier commit without comparing, so a lower offset moves the consumer
      // back. A stream without a consumer id stores nothing, yet is answered without an error.
      if (log) log->committed[*f->info.consumer_id] = req->offset;
      c.stored = log != nullptr;
    }
    // Recorded before the drop check, so a test can wait for a commit whose answer is withheld.
    me.commits.push_back(std::move(c));
    cv.notify_all();
    if (me.drop_commit_answers > 0) {
      --me.drop_commit_answers;
      return;
    }
  }
  conn->reply_message(r, resp);
}

}  // namespace testbed::detail
