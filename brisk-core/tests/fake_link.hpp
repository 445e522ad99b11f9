// An in-process stand-in for the cluster: command records are fed through a
// queue, and every publication is recorded (or refused) in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brisk_fluvio/cluster_link.hpp"
#include "platform/queue.hpp"

namespace brisk_core::test {

using brisk_fluvio::CommandItem;

struct Published {
  std::string topic;
  std::string text;
};

// Tests read the records from their own thread while the loop's tasks write them, so `mu_` guards
// `published_`, `closed_` and `limits_`. The set-up fields are read without it and must be set
// before the tasks start.
class FakeLink : public brisk_fluvio::ClusterLink {
 public:
  FakeLink() {
    auto [tx, rx] = platform::bounded_queue<CommandItem>(1024);
    records_tx.emplace(std::move(tx));
    records_rx_.emplace(std::move(rx));
  }

  // --- set-up ---
  std::optional<std::string> open_failure;  // the cause of a failed open
  std::optional<std::string> send_failure;  // the cause of every failed publication
  std::chrono::milliseconds publish_delay{0};
  std::optional<platform::Sender<CommandItem>> records_tx;

  // --- records ---
  std::vector<Published> published() const {
    // The copy is made under the lock, so a caller can walk it while further publications arrive.
    std::lock_guard lk(mu_);
    return published_;
  }
  // `n` counts from construction, not from this call: after three publications, a wait for 2
  // returns true at once. False means the timeout passed first.
  bool wait_published(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return published_.size() >= n; });
  }
  bool stream_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // The commit limits the loop set last, by partition.
  std::map<std::uint32_t, std::optional<std::int64_t>> commit_limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }

  boost::asio::awaitable<platform::Result<void, brisk_fluvio::FluvioLinkError>> send_message(
      std::string topic, std::string text) override {
    // This blocks the worker thread itself rather than suspending the coroutine, so other work due
    // on that thread is held up too.
    if (publish_delay.count() > 0) std::this_thread::sleep_for(publish_delay);
    // Checked after the delay, so a refused publication is just as slow; it is not recorded and
    // wakes no waiter.
    if (send_failure) {
      co_return platform::unexpected(brisk_fluvio::FluvioLinkError::message_send(*send_failure));
    }
    {
      // The inner scope frees the mutex before the notification, so a woken waiter can take it at
      // once.
      std::lock_guard lk(mu_);
      published_.push_back({std::move(topic), std::move(text)});
    }
    cv_.notify_all();
    co_return platform::Result<void, brisk_fluvio::FluvioLinkError>();
  }

  boost::asio::awaitable<
      platform::Result<std::unique_ptr<brisk_fluvio::CommandStream>, brisk_fluvio::FluvioLinkError>>
  open_command_stream() override {
    if (open_failure) {
      co_return platform::unexpected(brisk_fluvio::FluvioLinkError::consumer(*open_failure));
    }
    // The stream keeps a reference to this link, which must therefore outlive it.
    std::unique_ptr<brisk_fluvio::CommandStream> s = std::make_unique<Stream>(*this);
    co_return s;
  }

 private:
  class Stream : public brisk_fluvio::CommandStream {
   public:
    explicit Stream(FakeLink& l) : link_(l), branch_(l.records_rx_->skip_closed_branch()) {}
    std::optional<CommandItem> try_take() override { return branch_.try_take(); }
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor& ex) override {
      return branch_.watch(w, ex);
    }
    void unwatch(const platform::WaiterPtr& w) override { branch_.unwatch(w); }
    void limit_commits(std::uint32_t partition, std::optional<std::int64_t> last) override {
      std::lock_guard lk(link_.mu_);
      // An empty limit is stored as well: 5 and then nullopt for partition 0 leaves an entry
      // holding nullopt, unlike a partition that was never set.
      link_.limits_[partition] = last;
    }
    boost::asio::awaitable<void> close() override {
      std::lock_guard lk(link_.mu_);
      // Set only once the returned awaitable is awaited, and not reset by a later open.
      link_.closed_ = true;
      co_return;
    }

   private:
    FakeLink& link_;
    platform::detail::SkipClosedBranch<CommandItem> branch_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;
  bool closed_ = false;
  std::map<std::uint32_t, std::optional<std::int64_t>> limits_;
  // Optional because the constructor body fills it, from the same queue as `records_tx`.
  std::optional<platform::Receiver<CommandItem>> records_rx_;
};

}  // namespace brisk_core::test
