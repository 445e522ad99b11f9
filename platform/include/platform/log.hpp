// Structured logging: every event has a level, a target naming the module
// that emitted it, the source file and line, a message and typed fields.
// There is no level filter; every event reaches the process-wide sink.
//
//   BRISK_INFO("brisk_core::talvik", "Received request: {}", req.debug());
//   BRISK_WARN_F("brisk_core::init", (platform::log::Fields{{"attempt", "3"}}), "...");
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);
// Journal priorities: error 3, warn 4, info 5, debug 6, trace 7.
int priority(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  unsigned line;
  std::string message;
  Fields fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations serialise themselves.
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr: events are dropped). Install it
// before any other thread starts; the sink stays alive until replaced.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
// True while a sink is installed. A cheap check for hot paths (the wire
// codec traces every primitive) so that they skip formatting events that
// would be dropped anyway; it filters nothing that a sink would receive.
bool enabled();

void emit(Record record);

template <class... Args>
void emit(Level level, std::string_view target, std::string_view file, unsigned line, Fields fields,
          fmt::format_string<Args...> format, Args&&... args) {
  emit(Record{level, target, file, line, fmt::format(format, std::forward<Args>(args)...),
              std::move(fields)});
}

}  // namespace platform::log

#define BRISK_LOG_F(level, target, fields, ...) \
  ::platform::log::emit(level, target, __FILE__, __LINE__, fields, __VA_ARGS__)
#define BRISK_LOG(level, target, ...) \
  BRISK_LOG_F(level, target, ::platform::log::Fields{}, __VA_ARGS__)

#define BRISK_ERROR(target, ...) BRISK_LOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define BRISK_WARN(target, ...) BRISK_LOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define BRISK_INFO(target, ...) BRISK_LOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define BRISK_DEBUG(target, ...) BRISK_LOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define BRISK_TRACE(target, ...) BRISK_LOG(::platform::log::Level::Trace, target, __VA_ARGS__)

#define BRISK_ERROR_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Error, target, fields, __VA_ARGS__)
#define BRISK_WARN_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Warn, target, fields, __VA_ARGS__)
#define BRISK_INFO_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Info, target, fields, __VA_ARGS__)
#define BRISK_DEBUG_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Debug, target, fields, __VA_ARGS__)
#define BRISK_TRACE_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Trace, target, fields, __VA_ARGS__)
