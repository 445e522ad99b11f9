// The error with which the daemon's start-up can end; the entry wrapper
// writes "Error: " and its debug form to standard error and exits 1.
#pragma once

#include <string>
#include <utility>

#include "platform/io_error.hpp"

namespace brisk_daemon {

class DaemonError {
 public:
  enum class Kind { InitError, DaemonInitializationFailed, IoError };

  // Core initialisation failed; `e` is its error (with display() and debug()).
  template <class CoreInitError>
  static DaemonError init_error(const CoreInitError& e) {
    return DaemonError(Kind::InitError, e.display(), e.debug());
  }
  static DaemonError daemon_initialization_failed() {
    return DaemonError(Kind::DaemonInitializationFailed, {}, {});
  }
  static DaemonError io_error(const platform::IoError& e) {
    return DaemonError(Kind::IoError, e.display(), e.debug());
  }

  Kind kind() const { return kind_; }
  // "Failed to init briskd: ...", "Initialization failed for briskd", "IO error: ..."
  std::string display() const;
  // InitError(...), DaemonInitializationFailed, IoError(Os { ... })
  std::string debug() const;

 private:
  DaemonError(Kind kind, std::string cause_text, std::string cause_debug)
      : kind_(kind), cause_text_(std::move(cause_text)), cause_debug_(std::move(cause_debug)) {}

  Kind kind_;
  std::string cause_text_;
  std::string cause_debug_;
};

}  // namespace brisk_daemon
