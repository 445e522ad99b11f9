#include "platform/random.hpp"

#include <memory>

namespace platform {

namespace {

// The engine's state (some 5 KB) is kept on the heap rather than in the
// thread_local itself: a thread_local object sits in the static TLS block
// that the C library clears in every thread the process starts, so two
// engines held that way made two more pages resident in each of the daemon's
// threads (one per processor for the bridge runtime alone), although few of
// them ever draw.
thread_local std::unique_ptr<std::mt19937> t_engine;

}  // namespace

std::mt19937& thread_random() {
  if (!t_engine) t_engine = std::make_unique<std::mt19937>(std::random_device{}());
  return *t_engine;
}

}  // namespace platform
