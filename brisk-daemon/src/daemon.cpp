#include "brisk_daemon/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brisk_daemon {

namespace {

using platform::unexpected;

platform::Unexpected<DaemonizeError> fail(DaemonizeStep step, int e = errno) {
  return unexpected(DaemonizeError{step, e});
}

// The pid file lives in a world-writable directory and the daemon usually
// runs as root, so whatever sits at the path must not be trusted: a symlink is
// not followed (O_NOFOLLOW), opening never blocks on a FIFO or adopts a
// terminal (O_NONBLOCK, O_NOCTTY; the flag has no effect on the regular file
// we keep), and anything but a regular file with one link owned by us is
// refused before it is locked, truncated or written.
platform::Result<int, DaemonizeError> open_pid_file(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return fail(DaemonizeStep::OpenPidFile);
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = EINVAL;
  } else if (st.st_nlink != 1) {
    refused = EMLINK;
  } else if (st.st_uid != ::geteuid()) {
    refused = EPERM;
  }
  if (refused != 0) {
    ::close(fd);
    return fail(DaemonizeStep::OpenPidFile, refused);
  }
  return fd;
}

// Step of the daemon process itself: pid file, lock, standard streams, pid.
platform::Result<void, DaemonizeError> become_daemon(const DaemonizeSettings& s) {
  auto opened = open_pid_file(s.pid_file);
  if (!opened) return unexpected(opened.error());
  // Never closed: the lock is held for the life of the daemon.
  const int pid_fd = *opened;
  if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) return fail(DaemonizeStep::LockPidFile);

  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) return fail(DaemonizeStep::OpenDevNull);
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(null_fd, target) < 0) return fail(DaemonizeStep::RedirectStreams);
  }
  // When a standard stream was closed before, /dev/null landed on it; that
  // descriptor is now one of the three and stays.
  if (null_fd > STDERR_FILENO && ::close(null_fd) != 0) return fail(DaemonizeStep::CloseDevNull);

  const int flags = ::fcntl(pid_fd, F_GETFD);
  if (flags < 0) return fail(DaemonizeStep::GetPidFileFlags);
  if (::fcntl(pid_fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail(DaemonizeStep::SetPidFileFlags);

  // Only now, with the lock held, is the old content dropped.
  if (::ftruncate(pid_fd, 0) != 0) return fail(DaemonizeStep::TruncatePidFile);
  const std::string text = fmt::format("{}\n", ::getpid());
  const ssize_t n = ::write(pid_fd, text.data(), text.size());
  if (n < 0) return fail(DaemonizeStep::WritePid);
  if (static_cast<size_t>(n) != text.size()) return fail(DaemonizeStep::ShortWrite, 0);
  return {};
}

}  // namespace

std::string DaemonizeError::text() const {
  const char* what = "";
  switch (step) {
    case DaemonizeStep::Fork: what = "unable to fork"; break;
    case DaemonizeStep::Wait: what = "wait failed"; break;
    case DaemonizeStep::ChangeDirectory: what = "unable to change directory"; break;
    case DaemonizeStep::NewSession: what = "unable to create new session"; break;
    case DaemonizeStep::OpenPidFile: what = "unable to open pid file"; break;
    case DaemonizeStep::LockPidFile: what = "unable to lock pid file"; break;
    case DaemonizeStep::OpenDevNull: what = "unable to open /dev/null"; break;
    case DaemonizeStep::RedirectStreams:
      what = "unable to redirect standard streams to /dev/null";
      break;
    case DaemonizeStep::CloseDevNull: what = "unable to close /dev/null"; break;
    case DaemonizeStep::GetPidFileFlags: what = "unable get pid file flags"; break;
    case DaemonizeStep::SetPidFileFlags: what = "unable set pid file flags"; break;
    case DaemonizeStep::TruncatePidFile: what = "unable to truncate pid file"; break;
    case DaemonizeStep::WritePid: what = "unable to write self pid to pid file"; break;
    case DaemonizeStep::ShortWrite:
      return "unable to write self pid to pid file due to unknown reason";
  }
  return fmt::format("{}, errno {}", what, os_errno);
}

platform::Result<void, platform::IoError> ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower
    // ones are open by now. Not close-on-exec, like any standard stream.
    if (::open("/dev/null", O_RDWR) < 0) return unexpected(platform::IoError::from_errno(errno));
  }
  return {};
}

platform::Result<void, DaemonizeError> daemonize(const DaemonizeSettings& settings) {
  // Whatever stdio holds is written once, before the copies exist.
  std::fflush(nullptr);
  // A SIGCHLD ignored by whoever started us is still ignored here, and then
  // the kernel reaps the first child by itself: the launcher's wait would
  // fail and it would run on beside the daemon. Its default lets the wait see
  // the child; the daemon inherits the default.
  struct sigaction chld {};
  if (::sigaction(SIGCHLD, nullptr, &chld) == 0 &&
      (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT) != 0)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }

  const pid_t first = ::fork();
  if (first < 0) return fail(DaemonizeStep::Fork);
  if (first > 0) {
    // The launching process: wait for the first child, then leave.
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(first, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(DaemonizeStep::Wait);
    // The first child's own status is not passed on; one that did not exit
    // (killed by a signal) is reported as a failure.
    ::_exit(WIFEXITED(status) ? 0 : 1);
  }

  if (::chdir(settings.working_directory.c_str()) != 0) return fail(DaemonizeStep::ChangeDirectory);
  if (::setsid() < 0) return fail(DaemonizeStep::NewSession);
  ::umask(settings.umask);
  const pid_t second = ::fork();
  if (second < 0) return fail(DaemonizeStep::Fork);
  if (second > 0) ::_exit(0);

  return become_daemon(settings);
}

}  // namespace brisk_daemon
