// Daemonizing: double fork, new session, working directory and umask, a
// locked pid file and the standard streams on /dev/null.
//
// A step that fails does not end the process: daemonize() returns the error in
// the process where the step failed, which then carries on as it stands (in
// the foreground, or with its standard streams still open), and the caller
// decides later what to make of it. No thread may exist when this runs: the
// forks copy only the calling thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace brisk_daemon {

enum class DaemonizeStep {
  Fork,
  Wait,
  ChangeDirectory,
  NewSession,
  OpenPidFile,
  LockPidFile,
  OpenDevNull,
  RedirectStreams,
  CloseDevNull,
  GetPidFileFlags,
  SetPidFileFlags,
  TruncatePidFile,
  WritePid,
  ShortWrite,  // the write took fewer bytes than the text holds; no errno
};

struct DaemonizeError {
  DaemonizeStep step;
  int os_errno = 0;

  // "unable to lock pid file, errno 11"
  std::string text() const;
};

struct DaemonizeSettings {
  std::string working_directory = "/";
  std::string pid_file = "/tmp/briskd.pid";
  mode_t umask = 027;
};

// Puts /dev/null on each of the standard descriptors 0 to 2 that is closed.
// Run first thing at start-up: a descriptor opened while one of them is free
// takes its number, and daemonizing later puts /dev/null over all three, so
// the journal socket or the locked pid file would be closed under it.
platform::Result<void, platform::IoError> ensure_standard_descriptors();

// Returns only in the daemon (success) or in the process where a step failed;
// the launching process and the first child end here with _exit, so that
// stdio buffers and static destructors run once, in the daemon.
platform::Result<void, DaemonizeError> daemonize(const DaemonizeSettings& settings = {});

}  // namespace brisk_daemon
