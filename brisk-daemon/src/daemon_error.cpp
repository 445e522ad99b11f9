/*
 * Turns a start-up error into text from its kind and the cause texts stored at construction:
 * display() appends the plain cause to a fixed prefix, debug() wraps the debug cause in the kind's
 * name.
 */
#include "brisk_daemon/daemon_error.hpp"

namespace brisk_daemon {

std::string DaemonError::display() const {
  switch (kind_) {
    case Kind::InitError: return "Failed to init briskd: " + cause_text_;
    case Kind::DaemonInitializationFailed: return "Initialization failed for briskd";
    case Kind::IoError: return "IO error: " + cause_text_;
  }
  return {};
}

std::string DaemonError::debug() const {
  switch (kind_) {
    case Kind::InitError: return "InitError(" + cause_debug_ + ")";
    case Kind::DaemonInitializationFailed: return "DaemonInitializationFailed";
    case Kind::IoError: return "IoError(" + cause_debug_ + ")";
  }
  return {};
}

}  // namespace brisk_daemon
