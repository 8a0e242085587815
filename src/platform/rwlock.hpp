#pragma once

// An asynchronous read-write lock that owns the value it guards. Waiters are
// served in arrival order, so a waiting writer holds back later readers and is
// never starved; consecutive readers at the head are admitted together.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/detail/waiter.hpp"

namespace kestrune::platform {

namespace detail {

class RwCore : public std::enable_shared_from_this<RwCore> {
 public:
  enum class Mode { Read, Write };

  virtual ~RwCore() = default;

  // Completes once the lock held through `self` is held in `mode`, with a
  // reference to it; the caller then owns one release. While the wait is
  // parked, nothing of it refers to the lock: a wait that no release can ever
  // grant goes with the lock instead of keeping it alive.
  template <class CompletionToken>
  static auto async_acquire(std::shared_ptr<RwCore> self, Mode mode, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::shared_ptr<RwCore>)>(
        [](auto handler, std::shared_ptr<RwCore> self, Mode mode) {
          self->start(mode, make_waiter<std::shared_ptr<RwCore>>(std::move(handler)));
        },
        token, std::move(self), mode);
  }

  using LockWaiter = Waiter<std::shared_ptr<RwCore>>;

  void release(Mode mode);
  void cancel(const std::shared_ptr<LockWaiter>& w);

 private:
  struct Entry {
    Mode mode;
    std::shared_ptr<LockWaiter> waiter;
  };

  void start(Mode mode, std::shared_ptr<LockWaiter> w);
  void grant_locked(std::vector<Entry>& woken);
  void release_locked(Mode mode, std::vector<Entry>& woken);
  void schedule(std::vector<Entry>& woken);
  void deliver(Mode mode, const std::shared_ptr<LockWaiter>& w);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
};

}  // namespace detail

template <class T>
class AsyncRwLock {
  struct Shared final : detail::RwCore {
    template <class... Args>
    explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
  };
  using Mode = detail::RwCore::Mode;

 public:
  // Shared access until destroyed. Keeps the guarded value alive.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~ReadGuard() { release(); }

    const T& operator*() const { return shared_->value; }
    const T* operator->() const { return &shared_->value; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void release() {
      if (auto shared = std::move(shared_)) shared->release(Mode::Read);
    }
    std::shared_ptr<Shared> shared_;
  };

  // Exclusive access until destroyed. Keeps the guarded value alive.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~WriteGuard() { release(); }

    T& operator*() const { return shared_->value; }
    T* operator->() const { return &shared_->value; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void release() {
      if (auto shared = std::move(shared_)) shared->release(Mode::Write);
    }
    std::shared_ptr<Shared> shared_;
  };

  // Constructs the guarded value from `args`.
  template <class... Args>
  explicit AsyncRwLock(Args&&... args)
      : shared_(std::make_shared<Shared>(std::forward<Args>(args)...)) {}

  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() { return acquire_read(shared_); }
  boost::asio::awaitable<WriteGuard> write() { return acquire_write(shared_); }

 private:
  // The guard is built in the same activation that the grant is delivered to,
  // so a granted lock cannot be lost between the two. The reference moves into
  // the wait and comes back with the grant.
  static boost::asio::awaitable<ReadGuard> acquire_read(std::shared_ptr<Shared> shared) {
    co_return ReadGuard(co_await acquire(std::move(shared), Mode::Read));
  }
  static boost::asio::awaitable<WriteGuard> acquire_write(std::shared_ptr<Shared> shared) {
    co_return WriteGuard(co_await acquire(std::move(shared), Mode::Write));
  }
  static boost::asio::awaitable<std::shared_ptr<Shared>> acquire(std::shared_ptr<Shared> shared,
                                                                 Mode mode) {
    auto granted =
        co_await detail::RwCore::async_acquire(std::move(shared), mode, boost::asio::use_awaitable);
    co_return std::static_pointer_cast<Shared>(std::move(granted));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune::platform
