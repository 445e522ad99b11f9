#include "platform/runtime.hpp"

#include <algorithm>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/resolver_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace asio = boost::asio;

namespace {

std::size_t processors() { return available_processors(); }

// Asio starts a resolver's lookup thread at the first lookup, inside a
// worker's run, where a refusal (no room for its stack) could only escape
// the run. Started here it fails with the runtime instead.
struct ResolverThread : asio::detail::resolver_service<asio::ip::tcp> {
  static void start(asio::io_context& io) {
    auto& service = asio::use_service<asio::detail::resolver_service<asio::ip::tcp>>(io);
    void (asio::detail::resolver_service_base::*start_thread)() =
        &ResolverThread::start_work_thread;
    (service.*start_thread)();
  }
};

IoError failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return IoError::from_error_code(ex.code());
  } catch (const std::system_error& ex) {
    return IoError::from_errno(ex.code().value());
  } catch (const std::exception& ex) {
    return IoError::custom(IoKind::Other, ex.what());
  } catch (...) {
    return IoError::custom(IoKind::Other, "unknown exception");
  }
}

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
      blocking_(static_cast<int>(blocking_threads_)) {
  // The reactor serves every socket and timer of the runtime.
  asio::use_service<asio::detail::reactor>(io_);
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  ResolverThread::start(io_);
  io_guard_.emplace(io_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  {
    LockGuard lk(mu_);
    running_ = workers_ + blocking_threads_;
  }
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { run_worker(io_); });
  for (std::size_t i = 0; i < blocking_threads_; ++i)
    threads_.emplace_back([this] { run_worker(blocking_); });
}

void Runtime::run_worker(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      // Asio lets run() be entered again after a handler threw: the other
      // tasks go on, and the owner shuts down the orderly way.
      record_failure(std::current_exception());
    }
  }
  LockGuard lk(mu_);
  if (--running_ == 0) ended_cv_.notify_all();
}

void Runtime::record_failure(const std::exception_ptr& e) {
  IoError error = failure_of(e);
  BRISK_ERROR("platform", "Asynchronous runtime worker failed: {}", error.display());
  bool first = false;
  {
    LockGuard lk(mu_);
    if (!failure_) {
      failure_ = error;
      first = true;
    }
  }
  // The hook first (the daemon cancels its loops), then the callers of
  // block_on() are let go.
  if (first && failure_hook_) failure_hook_();
  LockGuard lk(mu_);
  ++failures_;
  state_cv_.notify_all();
}

std::optional<IoError> Runtime::failure() const {
  LockGuard lk(mu_);
  return failure_;
}

bool Runtime::wind_down(std::chrono::milliseconds timeout) {
  io_guard_.reset();
  blocking_guard_.reset();
  bool ended = true;
  {
    UniqueLock lk(mu_);
    ended = ended_cv_.wait_for(lk.native(), timeout, [this] {
      mu_.assert_held();
      return running_ == 0;
    });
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
