// ClusterLink: everything the bridge does with the cluster, in two
// operations. The command loop owns the link; the link owns the connected
// cluster client and runs its operations on the client's own executor.
//
// Threads: the command loop calls a link and its command stream from the
// bridge runtime, one call at a time, resuming on any of its workers. The
// link runs each operation on the cluster client's executor and resumes the
// caller where it was; the stream's try_take, watch and unwatch are safe
// beside the client's tasks that fill it from that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brisk_fluvio/link_error.hpp"
#include "platform/result.hpp"
#include "platform/waiter.hpp"

namespace brisk_fluvio {

// The topics and the consumer id of the bridge.
inline constexpr const char* kCommandTopic = "pondmark-command";
inline constexpr const char* kEventTopic = "corvale-hems-event";
inline constexpr const char* kDataTopic = "corvale-hems-data";
inline constexpr const char* kConsumerId = "corvale-hems";

// One item of the command stream: a record's value bytes, or the text of an
// error code that a partition stream reported.
struct CommandRecord {
  std::string value;
  std::uint32_t partition = 0;
  std::int64_t offset = 0;
};
struct CommandError {
  std::string text;
};
using CommandItem = std::variant<CommandRecord, CommandError>;

// The command topic's merged record stream, waited on with platform::select
// beside the outbox and the token. Taking never waits and an item is taken
// only by the branch that wins, so nothing is lost when another branch wins.
// A stream that has ended is never ready again.
class CommandStream {
 public:
  virtual ~CommandStream() = default;

  virtual std::optional<CommandItem> try_take() = 0;
  // true: an item is there now (nothing registered); false: `w` fires later.
  virtual bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor& ex) = 0;
  virtual void unwatch(const platform::WaiterPtr& w) = 0;
  // Releases the stream; with automatic commits, the offsets consumed so far
  // are committed first.
  virtual boost::asio::awaitable<void> close() = 0;
  // No commit of `partition`, periodic or the final one, goes past `last`;
  // nullopt lifts the limit. Never set below an offset already let through.
  virtual void limit_commits(std::uint32_t partition, std::optional<std::int64_t> last) = 0;

  class Branch {
   public:
    using value_type = CommandItem;
    explicit Branch(CommandStream& s) : s_(&s) {}
    std::optional<value_type> try_take() { return s_->try_take(); }
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor& ex) {
      return s_->watch(w, ex);
    }
    void unwatch(const platform::WaiterPtr& w) { s_->unwatch(w); }

   private:
    CommandStream* s_;
  };
  Branch select_branch() { return Branch(*this); }
};

class ClusterLink {
 public:
  virtual ~ClusterLink() = default;

  // Publishes `text` as the value of one record on `topic`, with a producer
  // of its own, and reports the outcome of its flush. Cancelling the
  // awaiting coroutine (its cancellation slot, terminal) cancels the
  // publication, which then ends with operation_aborted and sends nothing
  // more.
  virtual boost::asio::awaitable<platform::Result<void, FluvioLinkError>> send_message(
      std::string topic, std::string text) = 0;

  // Opens the consumer of the command topic (every partition, from the
  // beginning, offsets committed automatically for the bridge's consumer id).
  virtual boost::asio::awaitable<platform::Result<std::unique_ptr<CommandStream>, FluvioLinkError>>
  open_command_stream() = 0;
};

}  // namespace brisk_fluvio
