#include "platform/detail/fast_mutex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::platform::detail {
namespace {

// More threads than cores, so holders are preempted and waiters sleep: a lost
// wake-up hangs the test, a broken exclusion loses increments.
TEST(FastMutexTest, ExcludesAndWakesUnderContention) {
  constexpr int threads = 6;
  constexpr int rounds = 100000;
  FastMutex mutex;
  std::uint64_t counter = 0;  // plain: only the mutex protects it
  std::uint64_t witnessed_overlap = 0;
  bool inside = false;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mutex);
        if (inside) ++witnessed_overlap;
        inside = true;
        ++counter;
        // Now and then hold it long enough for the others to go to sleep.
        if ((i + t) % 4096 == 0) std::this_thread::yield();
        inside = false;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, std::uint64_t{threads} * rounds);
  EXPECT_EQ(witnessed_overlap, 0u);
}

TEST(FastMutexTest, TryLockFailsWhileHeldAndSucceedsAfter) {
  FastMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = mutex.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  mutex.unlock();
  std::thread([&] {
    other_got_it = mutex.try_lock();
    if (other_got_it) mutex.unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
}  // namespace kestrune::platform::detail
