// A sink that keeps every record in memory, for tests that check log lines.
//
// Threads: write() is called from every thread that logs; the readers
// (tests) may call the others meanwhile. All of them take the sink's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/thread_annotations.hpp"

namespace platform::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string file;
  unsigned line;
  std::string message;
  Fields fields;       // the record's own
  std::string span;    // the span names, outermost first, ":"-joined ("" outside spans)
  Fields span_fields;  // the span fields it carries (Span::for_each_field)

  // The value a reader of the journal would see under this name: the
  // record's own field, else the span field it carries; null when neither.
  const std::string* field(std::string_view name) const;
};

class CaptureSink : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages() const;
  // The messages of the records at `level`, in order.
  std::vector<std::string> messages(Level level) const;
  // How many records at `level` have this message.
  std::size_t count(Level level, std::string_view message) const;
  bool contains(Level level, std::string_view message) const;
  void clear();

  // Installs a fresh capture sink as the process-wide sink and returns it.
  static std::shared_ptr<CaptureSink> install();

 private:
  mutable Mutex mu_;
  std::vector<CapturedRecord> records_ BRISK_GUARDED_BY(mu_);
};

}  // namespace platform::log
