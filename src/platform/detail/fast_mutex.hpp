#pragma once

// The mutex of the channels, the one-shot replies and the doorbells. Their
// critical sections are a few dozen instructions, taken several times for
// every report by both workers. Uncontended, this mutex is one inline atomic
// instruction to take and one to release, where the pthread mutex is a
// library call each way; contended, it sleeps in the kernel like any mutex,
// so a holder that is preempted costs the others no spinning.
//
// The classic three-state futex mutex: 0 free, 1 held, 2 held with (possible)
// sleepers. An unlock that finds 2 wakes one sleeper, which takes the mutex
// back as 2, since others may still sleep.

#include <atomic>

namespace kestrune::platform::detail {

class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() noexcept {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_contended();
    }
  }

  bool try_lock() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
  }

 private:
  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<int> state_{0};
};

}  // namespace kestrune::platform::detail
