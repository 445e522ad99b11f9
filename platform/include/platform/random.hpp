// The calling thread's random generator, seeded from the operating system.
#pragma once

#include <random>

namespace platform {

// Each thread has its own, so draws on different threads never contend. It
// is made on the thread's first draw and lives until the thread ends.
std::mt19937& thread_random();

}  // namespace platform
