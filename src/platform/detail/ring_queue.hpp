#pragma once

// The queue of a channel: first in, first out, in one circular buffer that
// grows by doubling. In steady use it allocates nothing, where std::deque
// takes a new block every few items as large as a storage request, and frees
// it on the receiving thread. Emptied after holding more than a usual
// queue's worth, it lets its room go.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::platform::detail {

template <class T>
class RingQueue {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& front() noexcept { return *slots_[head_]; }

  void push_back(T&& value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }

  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--size_ == 0 && slots_.size() > kept_slots) {
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }

  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kept_slots = 64;

  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // a power of two of them, or none
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestrune::platform::detail
