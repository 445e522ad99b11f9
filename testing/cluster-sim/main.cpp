// cluster-sim: the simulated Fluvio cluster as a program, for the
// whole-daemon tests, the demo and trying the daemon by hand.
//
//   cluster-sim --topic NAME[:PARTITIONS[:COMPRESSION]] ... [--spus N] [--port P]
//               [--platform VERSION] [--control PATH] [--unpaced] [--quiet]
//
// COMPRESSION is none, gzip, snappy, lz4, zstd or any (the default). The SPUs
// get the ids 5001, 5002, ... and lead the partitions in turn.
//
// The SPUs lead as a strict partition leader by default: fetch sessions are
// numbered per connection and known only on the connection that opened
// them (an offset report or commit naming a session of another connection
// is refused with FetchSessionNotFoud, 3002); a fetch stream gets its next
// response with records only once the position report of the last one has
// come, from the reported offset on (a report below what was sent sends it
// again); a commit is stored for the stream's consumer id, and an offset
// query with that consumer id starts just after it. With --unpaced the SPUs
// push every stored record to the fetch streams at once, whatever the
// reports (a leader that streams ahead of its consumer); the rest stays
// strict. Start-up
// prints one ready line on standard output:
//   listening on 127.0.0.1:<controller port> spu 5001 127.0.0.1:<port> [spu ...]
// Then (unless --quiet) one line per request received and one per record
// stored:
//   request: <controller|spu ID> <connection> <api key> <version> <correlation id> <client id>
//   record: <topic> <partition> <offset> <value as a JSON string>
// It runs until "quit", SIGINT or SIGTERM (the end of standard input does
// not stop it, so it may run with stdin on /dev/null).
//
// Commands, one per line, from standard input and, with --control <path>,
// from any client of a Unix stream socket at <path> (one client at a time;
// its output goes back to it). Every command answers with data lines, if it
// has any, and then exactly one last line: "ok" or "error: <why>". Where a
// command takes a TARGET, it is "controller", "spus" or "all".
//   append <topic> <partition> <value>     store a record (value: the rest of the
//                                          line, as it stands); prints its offset
//   append-key <topic> <partition> <key> <value>
//   append-hex <topic> <partition> <hex>   a record whose value is these bytes
//   records <topic> [<partition>]          one line per stored record:
//                                          "<partition> <offset> <key JSON|null> <value JSON>"
//   wait-records <topic> <partition> <n> <ms>   waits until n records are stored
//   fail-produce <code> [<text>]           the next produce request is answered
//                                          with this error code in every entry
//                                          (e.g. 56; 2 "Other" takes the text)
//   short-produce <n>                      the next produce answer has only n entries
//   close-produce                          the next produce request closes its connection
//   silent-produce                         the next produce request gets no answer
//   slow <ms>                              every produce answer waits <ms> (0 ends it)
//   drop [TARGET]                          close the connections (default: spus)
//   garbage [TARGET] [<hex>]               write bytes to every connection
//                                          (default: spus, deadbeefffff)
//   stop [TARGET]                          stop listening and close the connections
//                                          (default: all)
//   start [TARGET]                         listen again on the same ports (default: all)
//   add-topic NAME[:PARTITIONS[:COMPRESSION]]   a new topic, announced to the watches
//   remove-topic NAME
//   requests [TARGET]                      the request lines above, for every request
//                                          so far (default: all)
//   watches                                "<index> <label> <version> <client id>"
//   fetches                                "<spu> <stream id> <topic> <partition> <offset>
//                                          <consumer id|-> <connection>"
//   offset-updates                         "<spu> <session id> <offset> <connection>
//                                          <known|unknown>"
//   commits                                "<spu> <session id> <offset> <consumer id|->
//                                          <topic|-> <partition> <connection>": consumer
//                                          id and topic are "-" for a session the
//                                          connection did not open (refused, not stored)
//   connections                            "<controller|spu ID> <accepted> <open>"
//   quit                                   ends the program (status 0)
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <stop_token>
#include <thread>

#include "cluster_sim/sim_cluster.hpp"
#include "testing/peer_console.hpp"

namespace {

namespace codec = fluvio::codec;
using testbed::from_hex;
using testbed::json_text;
using testbed::print_line;
using testbed::SimCluster;
using testbed::word;

std::string request_line(const std::string& peer, const testbed::SimRequest& r) {
  return "request: " + peer + " " + std::to_string(r.connection) + " " + std::to_string(r.api_key) +
         " " + std::to_string(r.api_version) + " " + std::to_string(r.correlation_id) + " " +
         r.client_id;
}

std::string spu_name(const testbed::SimSpu& s) { return "spu " + std::to_string(s.id()); }

class Program {
 public:
  explicit Program(SimCluster& c) : cluster_(c) {}

  // The peers a TARGET word names, with their names for output lines.
  std::optional<std::vector<std::pair<std::string, testbed::SimPeer*>>> peers(
      const std::string& target) {
    std::vector<std::pair<std::string, testbed::SimPeer*>> out;
    if (target != "controller" && target != "spus" && target != "all") return std::nullopt;
    if (target != "spus") out.emplace_back("controller", &cluster_.controller());
    if (target != "controller") {
      for (std::size_t i = 0; i < cluster_.spu_count(); ++i) {
        out.emplace_back(spu_name(cluster_.spu(i)), &cluster_.spu(i).peer());
      }
    }
    return out;
  }

  // One of the program's own commands; `emit` takes each output line.
  testbed::Reply run(const std::string& cmd, std::string& rest, const testbed::Emit& emit) {
    auto ms = [](const std::string& t) { return std::chrono::milliseconds(std::stoll(t)); };
    auto partition = [](const std::string& t) { return std::uint32_t(std::stoul(t)); };
    auto all_spus = [&](auto f) {
      for (std::size_t i = 0; i < cluster_.spu_count(); ++i) f(cluster_.spu(i));
    };
    if (cmd == "append" || cmd == "append-key" || cmd == "append-hex") {
      std::string topic = word(rest);
      std::uint32_t p = partition(word(rest));
      std::optional<std::string> key;
      if (cmd == "append-key") key = word(rest);
      std::string value = rest;
      if (cmd == "append-hex") {
        auto bytes = from_hex(word(rest));
        if (!bytes) return emit("error: not hex"), testbed::Reply::Said;
        value = *bytes;
      }
      auto offset = cluster_.append(topic, p, value, key);
      if (offset < 0)
        return emit("error: no partition " + topic + "-" + std::to_string(p)), testbed::Reply::Said;
      emit(std::to_string(offset));
    } else if (cmd == "records") {
      std::string topic = word(rest);
      std::string which = word(rest);
      for (const auto& t : cluster_.topic_objects()) {
        if (t.name != topic) continue;
        const auto n = std::uint32_t(std::max(codec::partition_count(t.spec), 0));
        for (std::uint32_t p = 0; p < n; ++p) {
          if (!which.empty() && p != partition(which)) continue;
          for (const auto& r : cluster_.records(topic, p)) {
            emit(std::to_string(p) + " " + std::to_string(r.offset) + " " +
                 (r.key ? json_text(*r.key) : "null") + " " + json_text(r.value));
          }
        }
      }
    } else if (cmd == "wait-records") {
      std::string topic = word(rest);
      std::uint32_t p = partition(word(rest));
      std::size_t n = std::stoull(word(rest));
      const auto timeout = ms(word(rest));
      // The thread that stores the n-th record answers: the console's
      // own wake-up comes after the answer.
      if (!cluster_.wait_for_records(topic, p, n, timeout, [&emit] { emit("ok"); })) {
        return emit("error: timed out"), testbed::Reply::Said;
      }
      return testbed::Reply::Said;
    } else if (cmd == "fail-produce") {
      const auto code = std::int16_t(std::stoi(word(rest)));
      codec::ErrorCode e(static_cast<codec::ErrorKind>(code));
      if (code == std::int16_t(codec::ErrorKind::Other)) e = codec::ErrorCode::other(rest);
      all_spus([&](testbed::SimSpu& s) { s.fail_next_produce(e); });
    } else if (cmd == "short-produce") {
      const std::size_t n = std::stoull(word(rest));
      all_spus([&](testbed::SimSpu& s) { s.short_next_produce(n); });
    } else if (cmd == "close-produce") {
      all_spus([](testbed::SimSpu& s) { s.close_on_next_produce(); });
    } else if (cmd == "silent-produce") {
      all_spus([](testbed::SimSpu& s) { s.silence_next_produce(); });
    } else if (cmd == "slow") {
      const auto d = ms(word(rest));
      all_spus([&](testbed::SimSpu& s) { s.set_produce_delay(d); });
    } else if (cmd == "drop" || cmd == "garbage" || cmd == "stop" || cmd == "start" ||
               cmd == "requests") {
      std::string target = word(rest);
      std::string hex;
      if (cmd == "garbage" && !target.empty() && !peers(target)) {
        hex = target;  // "garbage <hex>"
        target.clear();
      } else if (cmd == "garbage") {
        hex = word(rest);
      }
      if (target.empty()) target = (cmd == "drop" || cmd == "garbage") ? "spus" : "all";
      auto list = peers(target);
      if (!list) return emit("error: target is controller, spus or all"), testbed::Reply::Said;
      std::vector<std::uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef, 0xff, 0xff};
      if (!hex.empty()) {
        auto b = from_hex(hex);
        if (!b) return emit("error: not hex"), testbed::Reply::Said;
        bytes.assign(b->begin(), b->end());
      }
      for (auto& [name, peer] : *list) {
        if (cmd == "drop") {
          peer->close_connections();
        } else if (cmd == "garbage") {
          peer->write_raw_to_all(bytes);
        } else if (cmd == "stop") {
          peer->stop_listening();
          peer->close_connections();
        } else if (cmd == "start") {
          if (!peer->start_listening())
            return emit("error: cannot listen again"), testbed::Reply::Said;
        } else {
          for (const auto& r : peer->requests()) emit(request_line(name, r));
        }
      }
    } else if (cmd == "add-topic") {
      auto t = testbed::parse_topic_arg(word(rest));
      if (!t) return emit("error: NAME[:PARTITIONS[:COMPRESSION]]"), testbed::Reply::Said;
      cluster_.add_topic(std::move(*t));
    } else if (cmd == "remove-topic") {
      cluster_.remove_topic(word(rest));
    } else if (cmd == "watches") {
      for (const auto& w : cluster_.watches()) {
        emit(std::to_string(w.index) + " " + w.label + " " + std::to_string(w.version) + " " +
             w.client_id);
      }
    } else if (cmd == "fetches") {
      all_spus([&](testbed::SimSpu& s) {
        for (const auto& f : s.fetch_streams()) {
          emit(std::to_string(s.id()) + " " + std::to_string(f.stream_id) + " " + f.topic + " " +
               std::to_string(f.partition) + " " + std::to_string(f.fetch_offset) + " " +
               f.consumer_id.value_or("-") + " " + std::to_string(f.connection));
        }
      });
    } else if (cmd == "offset-updates") {
      all_spus([&](testbed::SimSpu& s) {
        for (const auto& u : s.offset_updates()) {
          emit(std::to_string(s.id()) + " " + std::to_string(u.session_id) + " " +
               std::to_string(u.offset) + " " + std::to_string(u.connection) +
               (u.known ? " known" : " unknown"));
        }
      });
    } else if (cmd == "commits") {
      all_spus([&](testbed::SimSpu& s) {
        for (const auto& c : s.offset_commits()) {
          emit(std::to_string(s.id()) + " " + std::to_string(c.session_id) + " " +
               std::to_string(c.offset) + " " + c.consumer_id.value_or("-") + " " +
               (c.topic.empty() ? "-" : c.topic) + " " + std::to_string(c.partition) + " " +
               std::to_string(c.connection));
        }
      });
    } else if (cmd == "connections") {
      const auto list = peers("all");
      for (const auto& [name, peer] : *list) {
        emit(name + " " + std::to_string(peer->connection_count()) + " " +
             std::to_string(peer->open_connections().size()));
      }
    } else {
      return testbed::Reply::Unknown;
    }
    return testbed::Reply::Ok;
  }

  // Prints the requests and records that arrived since the last call.
  void print_news() {
    const auto list = peers("all");
    for (const auto& [name, peer] : *list) {
      auto& seen = requests_seen_[name];
      auto news = peer->requests_since(seen);
      seen += news.size();
      for (const auto& r : news) print_line(request_line(name, r));
    }
    for (const auto& t : cluster_.topic_objects()) {
      const auto n = std::uint32_t(std::max(codec::partition_count(t.spec), 0));
      for (std::uint32_t p = 0; p < n; ++p) {
        auto& shown = records_seen_[{t.name, p}];
        if (cluster_.end_offset(t.name, p) <= shown) continue;
        for (const auto& r : cluster_.records(t.name, p, shown)) {
          print_line("record: " + t.name + " " + std::to_string(p) + " " +
                     std::to_string(r.offset) + " " + json_text(r.value));
          shown = r.offset + 1;
        }
      }
    }
  }

 private:
  SimCluster& cluster_;
  std::map<std::string, std::size_t> requests_seen_;
  std::map<std::pair<std::string, std::uint32_t>, std::int64_t> records_seen_;
};

}  // namespace

// An exception that leaves the program (a thread it cannot start, say) is
// reported as an error, not left to std::terminate.
int main(int argc, char** argv) try {
  CLI::App app{"Simulated Fluvio cluster (a controller and its SPUs on loopback)", "cluster-sim"};
  std::vector<std::string> topic_args;
  int spus = 1;
  std::uint16_t port = 0;
  std::string platform_version = "0.11.0";
  std::string control;
  bool quiet = false;
  bool unpaced = false;
  app.add_option("-t,--topic", topic_args, "NAME[:PARTITIONS[:COMPRESSION]] (repeatable)");
  app.add_option("--spus", spus, "Number of SPUs (ids 5001, 5002, ...)")->check(CLI::Range(1, 64));
  app.add_option("-p,--port", port, "Controller port on 127.0.0.1 (default: any free port)");
  app.add_option("--platform", platform_version, "Platform version the peers report");
  app.add_option("--control", control, "Also take commands on a Unix stream socket at this path");
  app.add_flag("--unpaced", unpaced, "Lead in the unpaced mode (see below)");
  app.footer(
      "Leader modes of the SPUs:\n"
      "  strict (the default)  fetch sessions are numbered per connection and known only on the\n"
      "                        connection that opened them: an offset report or commit naming\n"
      "                        another connection's session is refused (FetchSessionNotFoud,\n"
      "                        3002); a fetch stream gets its next response with records only\n"
      "                        once the position of the last one is reported, from the reported\n"
      "                        offset on; a commit is stored for the stream's consumer id, and\n"
      "                        an offset query with that id starts just after it\n"
      "  --unpaced             the same, except that every stored record is pushed to the fetch\n"
      "                        streams at once, whatever their position reports (a leader that\n"
      "                        streams ahead of its consumer)");
  app.add_flag("-q,--quiet", quiet, "Do not print a line per request and per record");
  CLI11_PARSE(app, argc, argv);

  SimCluster::Options options;
  options.spu_ids.clear();
  for (int i = 0; i < spus; ++i) options.spu_ids.push_back(5001 + i);
  options.controller_port = port;
  options.platform_version = platform_version;
  options.mode = unpaced ? testbed::LeaderMode::Unpaced : testbed::LeaderMode::Strict;
  for (const auto& arg : topic_args) {
    auto t = testbed::parse_topic_arg(arg);
    if (!t) {
      std::cerr << "--topic: not NAME[:PARTITIONS[:COMPRESSION]]: " << arg << "\n";
      return 2;
    }
    options.topics.push_back(std::move(*t));
  }
  if (!platform::SemVer::parse(platform_version)) {
    std::cerr << "--platform: not a semantic version: " << platform_version << "\n";
    return 2;
  }

  testbed::PeerConsole console;  // before any thread

  std::optional<SimCluster> cluster;
  try {
    cluster.emplace(std::move(options));
  } catch (const std::exception& e) {
    std::cerr << "cluster-sim: " << e.what() << "\n";
    return 1;
  }
  if (!control.empty() && !console.open_control(control)) {
    std::cerr << "--control: cannot listen on " << control << "\n";
    return 2;
  }
  std::string ready = "listening on " + cluster->address();
  for (std::size_t i = 0; i < cluster->spu_count(); ++i) {
    ready += " spu " + std::to_string(cluster->spu(i).id()) + " " + cluster->spu(i).address();
  }
  print_line(ready);

  Program program(*cluster);
  // A jthread: however this function ends, the printer stops and is joined
  // before what it prints from goes.
  std::jthread printer([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (quiet) continue;
      std::lock_guard lk(console.command_mutex());  // not during a command
      program.print_news();
    }
  });
  console.run([&](std::string line, const testbed::Emit& emit) {
    return testbed::answer(std::move(line), emit, [&](const std::string& cmd, std::string& rest) {
      return program.run(cmd, rest, emit);
    });
  });
  printer.request_stop();
  printer.join();
  std::_Exit(0);
} catch (const std::exception& e) {
  std::cerr << "cluster-sim: " << e.what() << "\n";
  return 1;
}
