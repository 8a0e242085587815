#pragma once

// The tag actor: one task per tag that owns the tag's ring buffer and window
// totals and executes its commands one at a time, so neither needs a lock.
// When no record has arrived for its idle time it tells its dispatcher, which
// decides whether to stop it; it stops only when its command channel closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models.hpp"
#include "platform/channel.hpp"
#include "storage/messages.hpp"
#include "storage/tag_board.hpp"

namespace kestrune::storage {

// Every line of the actors and dispatchers goes to this target.
inline constexpr std::string_view dispatcher_log_target = "kestrune::storage::dispatcher";

// Period of an actor's idle timer: half the idle timeout below one minute,
// otherwise 30 seconds; nothing when the idle timeout is 0 (never idle).
std::optional<std::chrono::milliseconds> idle_check_interval(std::uint64_t idle_timeout_secs);

// The actor's whole life: executes commands until `commands` is closed and
// drained, reporting itself on `idle` while no insert arrives for
// `idle_timeout_secs` (0: never). The buffer of `buffer_length` slots is
// allocated when the task starts. With `published`, every insert publishes
// the newest record and the counts there (see tag_board.hpp).
template <StatsRecord T>
boost::asio::awaitable<void> actor_task(std::string tag, std::size_t buffer_length,
                                        std::uint64_t idle_timeout_secs,
                                        platform::Receiver<ActorCommand<T>> commands,
                                        platform::Sender<IdleNotification> idle,
                                        std::shared_ptr<PublishedTag<T>> published = nullptr);

// Starts actor_task on a strand of its own made from `executor` and returns at
// once; the caller keeps the command channel's sender and never waits for it.
template <StatsRecord T>
void spawn_actor(const boost::asio::any_io_executor& executor, std::string tag,
                 std::size_t buffer_length, std::uint64_t idle_timeout_secs,
                 platform::Receiver<ActorCommand<T>> commands,
                 platform::Sender<IdleNotification> idle,
                 std::shared_ptr<PublishedTag<T>> published = nullptr);

extern template boost::asio::awaitable<void> actor_task<ClientStats>(
    std::string, std::size_t, std::uint64_t, platform::Receiver<ActorCommand<ClientStats>>,
    platform::Sender<IdleNotification>, std::shared_ptr<PublishedTag<ClientStats>>);
extern template boost::asio::awaitable<void> actor_task<ServerStats>(
    std::string, std::size_t, std::uint64_t, platform::Receiver<ActorCommand<ServerStats>>,
    platform::Sender<IdleNotification>, std::shared_ptr<PublishedTag<ServerStats>>);
extern template void spawn_actor<ClientStats>(const boost::asio::any_io_executor&, std::string,
                                              std::size_t, std::uint64_t,
                                              platform::Receiver<ActorCommand<ClientStats>>,
                                              platform::Sender<IdleNotification>,
                                              std::shared_ptr<PublishedTag<ClientStats>>);
extern template void spawn_actor<ServerStats>(const boost::asio::any_io_executor&, std::string,
                                              std::size_t, std::uint64_t,
                                              platform::Receiver<ActorCommand<ServerStats>>,
                                              platform::Sender<IdleNotification>,
                                              std::shared_ptr<PublishedTag<ServerStats>>);

namespace detail {

// Log renderings of the storage's field kinds.
std::string duration_text(std::uint64_t seconds);  // "4s"
std::string instant_text(
    std::chrono::steady_clock::time_point instant);                   // monotonic "12.000000500s"
std::string optional_text(const std::optional<std::int64_t>& value);  // "Some(5)" or "None"
std::string optional_text(const std::optional<std::string>& value);   // "Some(\"stats\")" or "None"

}  // namespace detail

}  // namespace kestrune::storage
