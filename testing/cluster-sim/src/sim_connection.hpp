// One accepted connection of a simulated peer, inside: its socket and the
// queue of its writes.
//
// Threads: write(), hold() and release() may be called from any thread (a
// handler's on the peer's thread, a test's or a console's that pushes a
// record); while nothing is queued the caller sends to the descriptor
// itself, under `wm`. `wm` guards the queue and orders those writes with
// closing, which runs on the peer's thread, as do Asio's reads and writes
// of the socket, pump() and do_close(). `closed`, `read_ended` and
// `queued` are also read without the lock (is_closed(), open_connections(),
// queued_bytes()).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "cluster_sim/sim_peer.hpp"
#include "platform/thread_annotations.hpp"

namespace testbed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SimConnection::Impl : std::enable_shared_from_this<SimConnection::Impl> {
  explicit Impl(tcp::socket s)
      : sock(std::move(s)), fd(sock.native_handle()), timer(sock.get_executor()) {}
  tcp::socket sock;
  const int fd;              // the socket's, for writes from other threads
  asio::steady_timer timer;  // wakes the reader while paused
  // Shared, so that a frame sent again and again (a benchmark's) is not
  // copied for each send.
  using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

  // A reply is written on the thread that makes it (the handler's, or a
  // test's or console's that pushes a record) while nothing waits before
  // it: handing every frame to the peer's thread cost a thread wake-up per
  // frame. What the kernel does not take at once waits in `out`, and the
  // peer's thread writes it; until `out` is empty again every later frame
  // queues behind it, so frames go out in the order they were handed over.
  // `wm` also covers closing, so that no thread writes to a descriptor
  // that has been closed (and maybe reused) meanwhile.
  platform::Mutex wm;
  std::deque<Chunk> out BRISK_GUARDED_BY(wm);
  std::size_t front_sent BRISK_GUARDED_BY(wm) = 0;  // bytes of out.front() already written
  bool writing BRISK_GUARDED_BY(wm) = false;        // `out` is being written by the peer's thread
  std::vector<std::function<void()>> drained BRISK_GUARDED_BY(wm);
  std::atomic<std::size_t> queued{0};
  // Written under wm on the peer's thread, read by open_connections() too.
  std::atomic<bool> closed{false};
  std::atomic<bool> read_ended{false};

  // The pieces one gathering write takes at the most; far below IOV_MAX.
  static constexpr std::size_t kMaxPieces = 64;

  // Sends what the socket takes of the pieces, the first from `skip` on, in
  // one gathering call, without waiting; the bytes it took, or -1 when the
  // socket failed (what is written to it is then dropped, as a failed
  // write on the peer's thread drops the queue).
  template <class Pieces>
  ssize_t send_some(const Pieces& pieces, std::size_t skip) BRISK_REQUIRES(wm) {
    iovec iov[kMaxPieces];
    std::size_t n = 0;
    for (const auto& p : pieces) {
      if (n == kMaxPieces) break;
      const std::size_t from = n == 0 ? skip : 0;
      iov[n].iov_base = const_cast<std::uint8_t*>(p->data() + from);
      iov[n].iov_len = p->size() - from;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return -1;
    }
  }
  // Takes `sent` bytes off the front of `out`.
  void consume(std::size_t sent) BRISK_REQUIRES(wm) {
    queued -= sent;
    while (!out.empty()) {
      const std::size_t rest = out.front()->size() - front_sent;
      if (rest > sent) {
        front_sent += sent;
        return;
      }
      sent -= rest;
      out.pop_front();
      front_sent = 0;
    }
  }
  // Any thread. The pieces go out as one frame, back to back, none copied:
  // a stored batch is sent from where it is stored.
  void write(std::span<const Chunk> pieces) {
    platform::LockGuard l(wm);
    if (closed) return;
    if (writing) {
      for (const auto& p : pieces) {
        queued += p->size();
        out.push_back(p);
      }
      return;
    }
    std::size_t i = 0;
    std::size_t done = 0;  // of pieces[i]
    while (i < pieces.size()) {
      const ssize_t sent = send_some(pieces.subspan(i), done);
      if (sent < 0) return;
      if (sent == 0 && pieces[i]->size() > done) break;  // the socket is full
      std::size_t left = std::size_t(sent);
      while (i < pieces.size() && pieces[i]->size() - done <= left) {
        left -= pieces[i]->size() - done;
        done = 0;
        ++i;
      }
      done += left;
    }
    if (i == pieces.size()) return;
    queued += pieces[i]->size() - done;
    out.push_back(pieces[i]);
    for (std::size_t j = i + 1; j < pieces.size(); ++j) {
      queued += pieces[j]->size();
      out.push_back(pieces[j]);
    }
    front_sent = done;
    writing = true;
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->pump(); });
  }
  // Queues bytes in their place among the writes but sends nothing until
  // release() (a handler's, see dispatch); true if the caller is to call it.
  bool hold(std::span<const Chunk> pieces) {
    platform::LockGuard l(wm);
    if (closed) return false;
    for (const auto& p : pieces) {
      queued += p->size();
      out.push_back(p);
    }
    if (writing) return false;  // the peer's thread writes them after what is before them
    writing = true;
    return true;
  }
  // Sends what hold() queued as far as the socket takes it, then leaves the
  // rest to pump() (peer's thread).
  void release() {
    {
      platform::LockGuard l(wm);
      while (!closed && !out.empty()) {
        const ssize_t sent = send_some(out, front_sent);
        if (sent < 0) {
          drop_queue();
          break;
        }
        const bool full = sent == 0 && out.front()->size() > front_sent;
        consume(std::size_t(sent));
        if (full) break;
      }
    }
    pump();  // the rest, or, with nothing left, the drained callbacks
  }
  // Runs f once everything queued so far has been written (peer's thread).
  void when_drained(std::function<void()> f) {
    {
      platform::LockGuard l(wm);
      if (writing) {
        drained.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  // Writes what is queued on the peer's thread, up to 64 pieces at a time.
  void pump() {
    platform::UniqueLock l(wm);
    if (out.empty() || closed) {
      writing = false;
      auto fs = std::move(drained);
      drained.clear();
      l.unlock();
      for (auto& f : fs) f();
      return;
    }
    // What is queued, as far as one gathering write takes it; the pieces
    // stay alive with the write, whatever a close does to the queue.
    std::vector<Chunk> pieces(out.begin(),
                              out.begin() + std::ptrdiff_t(std::min(out.size(), kMaxPieces)));
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& p : pieces) buffers.push_back(asio::buffer(*p));
    buffers.front() += front_sent;
    l.unlock();
    // Only this thread closes the socket, so it is still open here.
    asio::async_write(sock, buffers,
                      [self = shared_from_this(), pieces = std::move(pieces)](
                          boost::system::error_code ec, std::size_t n) {
                        {
                          platform::LockGuard l(self->wm);
                          if (ec || self->closed) {
                            self->drop_queue();
                          } else {
                            self->consume(n);
                          }
                        }
                        self->pump();
                      });
  }
  void drop_queue() BRISK_REQUIRES(wm) {
    out.clear();
    front_sent = 0;
    queued = 0;
  }
  void do_close() {  // peer's thread
    platform::LockGuard l(wm);
    if (closed) return;
    closed = true;
    drop_queue();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    timer.cancel();
  }
};

namespace detail {

// Writes the pieces of a frame to the connection or, from inside a handler,
// queues them to go out as the handler returns (sim_peer.cpp, beside the
// dispatch that runs the handlers).
void write_or_hold(const std::shared_ptr<SimConnection::Impl>& impl,
                   std::span<const SimConnection::Impl::Chunk> pieces);

}  // namespace detail

}  // namespace testbed
