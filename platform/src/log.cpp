#include "platform/log.hpp"

#include <atomic>

#include "platform/log_capture.hpp"

namespace platform::log {

namespace {
// The sink is read on every event from any thread; atomic shared_ptr access
// keeps a replacement safe while events are in flight.
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

int priority(Level level) { return 3 + static_cast<int>(level); }

void set_sink(std::shared_ptr<Sink> s) {
  g_enabled.store(s != nullptr, std::memory_order_relaxed);
  std::atomic_store(&g_sink, std::move(s));
}
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
std::shared_ptr<Sink> sink() { return std::atomic_load(&g_sink); }

void emit(Record record) {
  if (auto s = sink()) s->write(record);
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(CapturedRecord{r.level, std::string(r.target), std::string(r.file), r.line,
                                    r.message, r.fields});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::shared_ptr<CaptureSink> CaptureSink::install() {
  auto s = std::make_shared<CaptureSink>();
  set_sink(s);
  return s;
}

}  // namespace platform::log
