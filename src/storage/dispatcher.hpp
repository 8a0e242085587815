#pragma once

// The dispatcher of one record type: a task that owns the map from tag to tag
// actor, creates actors on a tag's first insert, refuses new tags beyond the
// limit, forwards every command without ever waiting on an actor, and stops
// actors that report themselves idle; and the handle through which the rest
// of the system reaches it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "storage/messages.hpp"
#include "storage/tag_actor.hpp"

namespace kestrune::storage {

struct DispatcherSettings {
  std::size_t max_tags = 1;             // most tags with a live actor (at least 1)
  std::size_t buffer_length = 1;        // ring buffer capacity of each actor (at least 1)
  std::uint64_t idle_timeout_secs = 0;  // 0 disables idle eviction
  std::size_t actor_channel_size = 1;   // capacity of each actor's command channel (at least 1)
};

// The dispatcher's whole life: serves `requests` until they are closed and
// drained. Requests are preferred over idle notifications. Actors are spawned
// on strands made from `actor_executor`; `idle_sender` is the copy handed to
// each new actor, so the idle channel never closes before the task ends.
// With `board`, every tag is listed there while its actor lives (see
// tag_board.hpp).
template <StatsRecord T>
boost::asio::awaitable<void> dispatcher_task(DispatcherSettings settings,
                                             boost::asio::any_io_executor actor_executor,
                                             platform::Receiver<DispatcherRequest<T>> requests,
                                             platform::Receiver<IdleNotification> idle_receiver,
                                             platform::Sender<IdleNotification> idle_sender,
                                             std::shared_ptr<TagBoard<T>> board = nullptr);

// The handle of a running dispatcher, shared by every user (const methods are
// safe from any thread). The request channel closes when the handle is
// destroyed; the task then answers what is queued and ends.
template <StatsRecord T>
class Dispatcher {
 public:
  // Creates the request channel and the idle channel and starts the task on a
  // strand made from `executor`; returns at once. Every size is at least 1.
  // With `publish`, the tags and their newest records are kept on a board
  // that readers may read without asking the actors (board()).
  static Dispatcher spawn(const boost::asio::any_io_executor& executor, std::size_t max_tags,
                          std::size_t buffer_length, std::uint64_t idle_timeout_secs,
                          std::size_t request_channel_size, std::size_t actor_channel_size,
                          bool publish = false);

  Dispatcher(Dispatcher&&) noexcept = default;
  Dispatcher& operator=(Dispatcher&&) noexcept = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() = default;

  // The tags as their actors last published them; null unless spawned with
  // `publish`.
  const std::shared_ptr<const TagBoard<T>>& board() const noexcept { return board_; }

  // The task's join handle the first time, nothing afterwards. Await it after
  // the handle is gone to know that the dispatcher has ended.
  std::optional<platform::JoinHandle<void>> take_handle() const;

  // One request and its reply. The request is put into the channel before
  // this returns; the awaitable is the wait for its reply. `Busy` at once when
  // the request channel is full; nothing (the dispatcher is gone) when the
  // channel is closed or the request was dropped unanswered. No time limit of
  // its own: cancelling the wait drops the reply, which the answering side
  // ignores.
  boost::asio::awaitable<std::optional<DispatchResult<T>>> send(std::string tag,
                                                                DispatcherCommand<T> command) const;

 private:
  struct JoinSlot {
    std::mutex mutex;
    std::optional<platform::JoinHandle<void>> handle;
  };

  Dispatcher(platform::Sender<DispatcherRequest<T>> requests, platform::JoinHandle<void> join,
             std::shared_ptr<const TagBoard<T>> board);

  // try_send does not change the handle, only the shared channel.
  mutable platform::Sender<DispatcherRequest<T>> requests_;
  std::unique_ptr<JoinSlot> join_;
  std::shared_ptr<const TagBoard<T>> board_;
};

extern template class Dispatcher<ClientStats>;
extern template class Dispatcher<ServerStats>;
extern template boost::asio::awaitable<void> dispatcher_task<ClientStats>(
    DispatcherSettings, boost::asio::any_io_executor,
    platform::Receiver<DispatcherRequest<ClientStats>>, platform::Receiver<IdleNotification>,
    platform::Sender<IdleNotification>, std::shared_ptr<TagBoard<ClientStats>>);
extern template boost::asio::awaitable<void> dispatcher_task<ServerStats>(
    DispatcherSettings, boost::asio::any_io_executor,
    platform::Receiver<DispatcherRequest<ServerStats>>, platform::Receiver<IdleNotification>,
    platform::Sender<IdleNotification>, std::shared_ptr<TagBoard<ServerStats>>);

using ClientDispatcher = Dispatcher<ClientStats>;
using ServerDispatcher = Dispatcher<ServerStats>;

}  // namespace kestrune::storage
