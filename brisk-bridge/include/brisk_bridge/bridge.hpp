// The messages and queues between the bridge's energy-server side and its
// cluster side. Tasks never share state: they move these items into bounded
// queues, and a periodic poll gets its answer back through a one-shot slot.
//
// Threads: the queue handles work from any thread. The energy-server loop,
// the command loop, the periodic poll and its polls run on the bridge
// runtime's workers (each a coroutine that may resume on any of them, one
// step at a time); the D-Bus service's bus thread sends into the outbox with
// send_blocking(). An item belongs to whoever holds it: it is moved into a
// queue and out again, never shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvale_hems_rpc/client.hpp"
#include "corvale_hems_rpc/rpc/response.hpp"
#include "corvale_hems_rpc/talvik.hpp"
#include "platform/async.hpp"
#include "platform/debug.hpp"

namespace brisk_bridge {

// What fills a periodic_reply_slot: the reply to one periodic poll.
struct PeriodicReply {
  // The only variant, Talvik.
  corvale_hems_rpc::TalvikResponse talvik;

  // Talvik(TalvikResponse { .. })
  std::string debug() const { return "Talvik(" + talvik.debug() + ")"; }
};

// Put into a command's slot once the energy-server client's writer has
// taken the command's text to write it, or once the text is dropped for good
// (it does not parse as a request).
using CommandTaken = corvale_hems_rpc::TextTaken;

// A request for the energy-server loop.
struct TalvikRequest {
  // The unparsed text of one command record; the energy-server loop parses it.
  // The command loop commits a record's offset only once its slot is filled:
  // a command dropped unsent (still queued for the energy-server loop or for
  // the client's writer at shutdown) leaves it unfilled.
  struct Fluvio {
    std::string text;
    std::optional<platform::OneShotSender<CommandTaken>> taken;
  };
  // One periodic poll; its answer goes back through the slot.
  struct PeriodicData {
    corvale_hems_rpc::RpcRequest request;
    platform::OneShotSender<PeriodicReply> slot;
  };

  std::variant<Fluvio, PeriodicData> value;

  // Fluvio("...") or PeriodicData(RpcRequest { .. }, <slot>)
  std::string debug() const { return debug_after(""); }
  // `prefix` and the debug form in one string: a log line that shows a large
  // command is its escaped text with the rest put around it, in place where
  // the text has room (escaping leaves some), not a copy of it per step.
  std::string debug_after(std::string_view prefix) const {
    if (const auto* f = std::get_if<Fluvio>(&value)) {
      std::string out = platform::debug_str(f->text);
      std::string head(prefix);
      head += "Fluvio(";
      out.insert(0, head);
      out += ')';
      return out;
    }
    const auto& p = std::get<PeriodicData>(value);
    return std::string(prefix) +
           platform::debug_tuple("PeriodicData", {p.request.debug(), p.slot.debug()});
  }
};

// Something for the command loop to publish.
struct FluvioEvent {
  // A reply to a command, or a notification: published on the event topic.
  struct TalvikMessage {
    corvale_hems_rpc::TalvikResponse response;
  };
  // The reply of one periodic poll: published on the data topic.
  struct PeriodicResult {
    corvale_hems_rpc::TalvikResponse response;
  };
  // The challenge text of one D-Bus UpdateChallenge call.
  struct CodeChallenge {
    std::string challenge;
  };

  std::variant<TalvikMessage, PeriodicResult, CodeChallenge> value;
};

// Both bridge queues hold this many items; a sender that finds them full waits.
inline constexpr std::size_t kBridgeQueueCapacity = 64;
// And no more than this many bytes each: commands (records of up to a few
// megabytes) waiting for the energy server, and replies waiting for their
// publication, would otherwise hold 64 times their size. 1 MiB is the
// largest record the daemon publishes and holds many ordinary commands; a
// single larger one still goes, alone (each loop handles one item at a time
// anyway, so a queue of one large item keeps it busy).
inline constexpr std::size_t kBridgeQueueBytes = std::size_t{1} << 20;

// What a queued item holds in memory, as the queues' byte bound counts it.
inline std::size_t queued_cost(const TalvikRequest& r) {
  const auto* f = std::get_if<TalvikRequest::Fluvio>(&r.value);
  return sizeof(TalvikRequest) + (f ? f->text.capacity() : 0);
}
inline std::size_t queued_cost(const FluvioEvent& e) {
  if (const auto* c = std::get_if<FluvioEvent::CodeChallenge>(&e.value)) {
    return sizeof(FluvioEvent) + c->challenge.capacity();
  }
  const auto& response = std::holds_alternative<FluvioEvent::TalvikMessage>(e.value)
                             ? std::get<FluvioEvent::TalvikMessage>(e.value).response
                             : std::get<FluvioEvent::PeriodicResult>(e.value).response;
  return sizeof(FluvioEvent) + corvale_hems_rpc::waiting_cost(response);
}

using TalvikRequestSender = platform::Sender<TalvikRequest>;
using TalvikRequestReceiver = platform::Receiver<TalvikRequest>;
using FluvioOutboxSender = platform::Sender<FluvioEvent>;
using FluvioOutboxReceiver = platform::Receiver<FluvioEvent>;
using PeriodicReplySender = platform::OneShotSender<PeriodicReply>;
using PeriodicReplyReceiver = platform::OneShotReceiver<PeriodicReply>;

// The request queue into the energy-server loop.
inline auto make_talvik_requests() {
  std::size_t (*cost)(const TalvikRequest&) = queued_cost;
  return platform::bounded_queue<TalvikRequest>(
      kBridgeQueueCapacity, platform::ByteBudget<TalvikRequest>{kBridgeQueueBytes, cost});
}
// The outbox into the command loop.
inline auto make_fluvio_outbox() {
  std::size_t (*cost)(const FluvioEvent&) = queued_cost;
  return platform::bounded_queue<FluvioEvent>(
      kBridgeQueueCapacity, platform::ByteBudget<FluvioEvent>{kBridgeQueueBytes, cost});
}
// The reply slot of one periodic poll.
inline auto make_periodic_reply_slot() { return platform::oneshot<PeriodicReply>(); }

}  // namespace brisk_bridge
