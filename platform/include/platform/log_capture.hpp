// A sink that keeps every record in memory, for tests that check log lines.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace platform::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string file;
  unsigned line;
  std::string message;
  Fields fields;
};

class CaptureSink : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(Level level, std::string_view message) const;
  void clear();

  // Installs a fresh capture sink as the process-wide sink and returns it.
  static std::shared_ptr<CaptureSink> install();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace platform::log
