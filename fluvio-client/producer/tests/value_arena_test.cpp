#include "value_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fluvio::producer {
namespace {

// Sizes that cross chunk ends as the chunks grow, an empty value, and
// values at and past the size that gets a buffer of its own.
const std::vector<std::size_t> kSizes = {0,    1,    100,  1000,  1023,  1024,
                                         3000, 5000, 9000, 16384, 16385, 70000};

std::string value_of(std::size_t thread, std::size_t i, std::size_t size) {
  std::string v(size, '\0');
  for (std::size_t k = 0; k < size; ++k) v[k] = static_cast<char>('a' + (thread * 7 + i + k) % 26);
  return v;
}

TEST(ValueArena, EveryCopyKeepsItsOwnBytesAcrossThreadsAndChunks) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kRounds = 20;
  std::vector<std::vector<codec::RecordBytes>> copies(kThreads);
  {
    ValueArena arena;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t r = 0; r < kRounds; ++r)
          for (std::size_t i = 0; i < kSizes.size(); ++i)
            copies[t].push_back(arena.copy(value_of(t, i, kSizes[i])));
      });
    }
    for (auto& th : threads) th.join();
  }  // the copies outlive the arena
  for (std::size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(copies[t].size(), kRounds * kSizes.size());
    for (std::size_t n = 0; n < copies[t].size(); ++n) {
      const std::size_t i = n % kSizes.size();
      ASSERT_EQ(copies[t][n].as_text(), value_of(t, i, kSizes[i])) << t << " " << n;
    }
  }
}

}  // namespace
}  // namespace fluvio::producer
