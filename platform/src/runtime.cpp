#include "platform/runtime.hpp"

#include <algorithm>

namespace platform {

namespace {
std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

namespace {
// Asio's scheduler keeps the work a handler queues on the handler's own
// thread when its concurrency hint is 1; a hint of 1 still keeps every lock.
int concurrency_hint(std::size_t workers, Scheduling scheduling) {
  return scheduling == Scheduling::Chained ? 1 : static_cast<int>(workers);
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, Scheduling scheduling)
    : workers_(workers ? workers : processors()),
      blocking_threads_(blocking_threads ? blocking_threads
                                         : std::max<std::size_t>(2, processors())),
      io_(concurrency_hint(workers_, scheduling)),
      blocking_(static_cast<int>(blocking_threads_)) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  io_guard_.emplace(io_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  running_ = workers_ + blocking_threads_;
  auto run = [this](boost::asio::io_context& ctx) {
    ctx.run();
    std::lock_guard lk(mu_);
    if (--running_ == 0) ended_cv_.notify_all();
  };
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this, run] { run(io_); });
  for (std::size_t i = 0; i < blocking_threads_; ++i)
    threads_.emplace_back([this, run] { run(blocking_); });
}

bool Runtime::wind_down(std::chrono::milliseconds timeout) {
  io_guard_.reset();
  blocking_guard_.reset();
  bool ended = true;
  {
    std::unique_lock lk(mu_);
    ended = ended_cv_.wait_for(lk, timeout, [this] { return running_ == 0; });
  }
  if (!ended) stop();
  join();
  return ended;
}

void Runtime::stop() {
  io_guard_.reset();
  blocking_guard_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace platform
