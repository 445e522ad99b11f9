#include "platform/runtime.hpp"

#include <algorithm>

namespace platform {

namespace {
std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers ? workers : processors()),
      blocking_threads_(blocking_threads ? blocking_threads
                                         : std::max<std::size_t>(2, processors())),
      io_(static_cast<int>(workers_)),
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
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
  for (std::size_t i = 0; i < blocking_threads_; ++i)
    threads_.emplace_back([this] { blocking_.run(); });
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
