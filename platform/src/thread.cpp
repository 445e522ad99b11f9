/*
 * Counts the processors the calling thread may run on and starts detached threads with a chosen
 * stack size. The count comes from the affinity mask, with the hardware count as fallback; neither
 * result is below one. A thread that cannot be started is reported as std::system_error.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace platform {

std::size_t available_processors() {
  // The mask is sized for the kernel's CPU count, which can exceed a plain
  // cpu_set_t: grow it while the kernel says it is too small.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno; EINVAL alone leads to a retry with a doubled
    // mask.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void spawn_detached(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category());
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int e = pthread_attr_setstacksize(&attr, stack_size); e != 0)
    throw std::system_error(e, std::generic_category());
  if (int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); e != 0)
    throw std::system_error(e, std::generic_category());

  // The new thread takes ownership of this heap copy through the raw pointer. It is released here
  // only once pthread_create succeeds, so a failed start still frees it.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id;
  const int e = pthread_create(
      &id, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      owned.get());
  if (e != 0) throw std::system_error(e, std::generic_category());
  (void)owned.release();
}

}  // namespace platform
