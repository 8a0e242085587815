#include "platform/detail/fast_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune::platform::detail {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word is the atomic's int");

namespace {

int* futex_word(std::atomic<int>& state) noexcept {
  return reinterpret_cast<int*>(&state);
}

}  // namespace

void FastMutex::lock_contended() noexcept {
  // A short spin first: the holder is usually on the other core, about to
  // release.
  for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // Announce a sleeper; whoever gets 0 back from the exchange holds it.
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    // Sleeps only while the word is still 2; a wake or a change ends it.
    syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void FastMutex::wake_one() noexcept {
  syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kestrune::platform::detail
