// Threads outside the runtimes' own, and the processor count the runtimes
// size themselves by.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// The processors this process may run on: the CPUs of its affinity mask (a
// daemon started under taskset or in a cpuset gets fewer than the machine
// has), at least 1.
std::size_t available_processors();

// The stack size a thread gets unless it asks for another.
inline constexpr std::size_t kDefaultThreadStack = std::size_t{2} * 1024 * 1024;

// Runs `body` on a new detached thread with a stack of `stack_size` bytes.
// Throws std::system_error when the thread cannot be made.
void spawn_detached(std::function<void()> body, std::size_t stack_size = kDefaultThreadStack);

}  // namespace platform
