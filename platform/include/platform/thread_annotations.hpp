// Locks the compiler checks: clang's thread-safety analysis (-Wthread-safety,
// an error in the clang builds) proves that every member marked
// BRISK_GUARDED_BY(m) is touched only with m held, and that a function
// marked BRISK_REQUIRES(m) is called only with it held. g++ has no such
// analysis; there the macros are empty and Mutex is a std::mutex.
//
//   class Counter {
//    public:
//     void add() BRISK_EXCLUDES(m_) {
//       platform::LockGuard l(m_);
//       bump_locked();
//     }
//    private:
//     void bump_locked() BRISK_REQUIRES(m_) { ++n_; }
//     platform::Mutex m_;
//     int n_ BRISK_GUARDED_BY(m_) = 0;
//   };
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so the
// analysis sees locks only through the types below. A condition variable
// waits on UniqueLock::native(); its predicate, a lambda the analysis does
// not follow into, calls m.assert_held() before it reads guarded members.
#pragma once

#include <mutex>

#if defined(__clang__)
#define BRISK_TSA(x) __attribute__((x))
#else
#define BRISK_TSA(x)
#endif

#define BRISK_CAPABILITY(name) BRISK_TSA(capability(name))
#define BRISK_SCOPED_CAPABILITY BRISK_TSA(scoped_lockable)
#define BRISK_GUARDED_BY(m) BRISK_TSA(guarded_by(m))
#define BRISK_PT_GUARDED_BY(m) BRISK_TSA(pt_guarded_by(m))
#define BRISK_REQUIRES(...) BRISK_TSA(requires_capability(__VA_ARGS__))
#define BRISK_ACQUIRE(...) BRISK_TSA(acquire_capability(__VA_ARGS__))
#define BRISK_RELEASE(...) BRISK_TSA(release_capability(__VA_ARGS__))
#define BRISK_TRY_ACQUIRE(...) BRISK_TSA(try_acquire_capability(__VA_ARGS__))
#define BRISK_EXCLUDES(...) BRISK_TSA(locks_excluded(__VA_ARGS__))
#define BRISK_ASSERT_CAPABILITY(m) BRISK_TSA(assert_capability(m))
#define BRISK_NO_THREAD_SAFETY_ANALYSIS BRISK_TSA(no_thread_safety_analysis)

namespace platform {

class BRISK_CAPABILITY("mutex") Mutex {
 public:
  void lock() BRISK_ACQUIRE() { m_.lock(); }
  void unlock() BRISK_RELEASE() { m_.unlock(); }
  bool try_lock() BRISK_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds the lock (a condition variable's
  // predicate runs with it held, unseen by the analysis).
  void assert_held() const BRISK_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// std::lock_guard for Mutex.
class BRISK_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& m) BRISK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() BRISK_RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& m_;
};

// std::unique_lock for Mutex, also for condition variables (native()).
class BRISK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) BRISK_ACQUIRE(m) : l_(m.native()) {}
  ~UniqueLock() BRISK_RELEASE() {}
  void lock() BRISK_ACQUIRE() { l_.lock(); }
  void unlock() BRISK_RELEASE() { l_.unlock(); }
  std::unique_lock<std::mutex>& native() { return l_; }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace platform
