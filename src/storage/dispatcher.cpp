/*
 * Runs one record type's dispatcher as a single coroutine that owns a map from tag to that tag's
 * actor sender, plus a handle through which callers only put requests into a channel.
 * Dispatcher::spawn creates the request and idle channels and starts dispatcher_task, which passes
 * requests to DispatcherCore::handle and idle notifications to handle_idle. Inserts create an
 * actor for an unseen tag within the limit, queries reach only existing actors, and ListTags is
 * answered from the map. Each forward is timed in last_sent_, so handle_idle can tell a stale idle
 * notification from a current one.
 */
#include "storage/dispatcher.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "platform/ready.hpp"

namespace kestrune::storage {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view target = dispatcher_log_target;

// The lines a forwarded command logs when its actor cannot take it, and when
// a query finds no actor (empty: no line).
struct CommandLines {
  std::string_view full;
  std::string_view closed;
  std::string_view not_found;
};

// The lines are picked at compile time per command type. Any type not listed must be Insert<T>, or
// the static_assert stops the build, so a new query command needs its own entry here. ListTags
// never instantiates this, because handle sends it to list_tags.
template <class T, class C>
constexpr CommandLines lines_for() {
  if constexpr (std::is_same_v<C, command::GetNewest>) {
    return {"Actor channel full during newest query",
            "Actor channel closed during newest query, removed",
            {}};
  } else if constexpr (std::is_same_v<C, command::GetOldest>) {
    return {"Actor channel full during oldest query",
            "Actor channel closed during oldest query, removed",
            {}};
  } else if constexpr (std::is_same_v<C, command::Dump>) {
    return {"Actor channel full during dump query",
            "Actor channel closed during dump query, removed",
            {}};
  } else if constexpr (std::is_same_v<C, command::BySequence>) {
    return {"Actor channel full during sequence query",
            "Actor channel closed during sequence query, removed", "Sequence query: tag not found"};
  } else if constexpr (std::is_same_v<C, command::Status>) {
    return {"Actor channel full during status query",
            "Actor channel closed during status query, removed", "Status query: tag not found"};
  } else if constexpr (std::is_same_v<C, command::TimeRange>) {
    return {"Actor channel full during time range query",
            "Actor channel closed during time range query, removed",
            "Time range query: tag not found"};
  } else if constexpr (std::is_same_v<C, command::FindChanges>) {
    return {"Actor channel full during changes query",
            "Actor channel closed during changes query, removed", "Changes query: tag not found"};
  } else if constexpr (std::is_same_v<C, command::Series>) {
    return {"Actor channel full during series query",
            "Actor channel closed during series query, removed", "Series query: tag not found"};
  } else if constexpr (std::is_same_v<C, command::Overview>) {
    return {"Actor channel full during overview query",
            "Actor channel closed during overview query, removed", "Overview query: tag not found"};
  } else {
    static_assert(std::is_same_v<C, command::Insert<T>>);
    return {"Actor channel full during insert", "Actor channel closed during insert, removed", {}};
  }
}

// The task's state. Touched only by the task, one request at a time, and
// never waits: every delivery to an actor is a non-waiting attempt.
template <StatsRecord T>
class DispatcherCore {
 public:
  using ActorSender = platform::Sender<ActorCommand<T>>;

  DispatcherCore(const DispatcherSettings& settings, asio::any_io_executor actor_executor,
                 platform::Sender<IdleNotification> idle_sender, std::shared_ptr<TagBoard<T>> board)
      : settings_(settings),
        actor_executor_(std::move(actor_executor)),
        idle_sender_(std::move(idle_sender)),
        board_(std::move(board)) {}

  // Only Insert can create an actor. ListTags is answered from the map without any actor, and
  // every other command goes through query, which never spawns. Asking about an unknown tag
  // therefore costs no actor.
  void handle(DispatcherRequest<T>&& request) {
    std::visit(
        [&](auto& operation) {
          using C = std::decay_t<decltype(operation)>;
          if constexpr (std::is_same_v<C, command::Insert<T>>) {
            insert(request.tag, std::move(operation), std::move(request.reply));
          } else if constexpr (std::is_same_v<C, command::ListTags>) {
            list_tags(std::move(request.reply));
          } else {
            query(request.tag, std::move(operation), std::move(request.reply));
          }
        },
        request.command);
  }

  // The eviction handshake: an actor that was given work after it found
  // itself idle stays; otherwise it is stopped.
  void handle_idle(IdleNotification&& note) {
    // Example: an actor reports idle_at = 10 s, but a command was forwarded to it at 12 s, so the
    // notification is skipped and the actor stays. Had the last forward been at 8 s, the actor
    // would be evicted. With no last_sent_ entry, the only check left is whether the tag is still
    // mapped.
    const auto sent = last_sent_.find(note.tag);
    if (sent != last_sent_.end() && note.idle_at < sent->second) {
      KLOG_DEBUG(target, "Skipping idle eviction: command sent after idle notification",
                 {"tag", note.tag}, {"idle_at", detail::instant_text(note.idle_at)},
                 {"last_sent", detail::instant_text(sent->second)});
      return;
    }
    const auto actor = actors_.find(note.tag);
    if (actor == actors_.end()) {
      KLOG_DEBUG(target, "Idle notification for unknown tag (already removed)", {"tag", note.tag});
      return;
    }
    // Dropping the only sender closes the actor's channel: it answers what is
    // queued and ends.
    actors_.erase(actor);
    last_sent_.erase(note.tag);
    // Eviction passes true here, while the closed-channel path in forward passes false.
    if (board_) board_->remove(note.tag, true);
    KLOG_INFO(target, "Evicted idle actor", {"tag", note.tag}, {"count", actors_.size()});
  }

 private:
  void insert(const std::string& tag, command::Insert<T>&& operation, ReplySender<T>&& reply) {
    auto actor = actors_.find(tag);
    if (actor == actors_.end()) {
      // The limit applies only to tags without an entry, so a mapped tag is always forwarded to.
      // Example: max_tags = 2 with a and b mapped: an insert for c gets CapacityExceeded, while
      // one for a goes through. An entry whose actor has already ended still counts until a
      // forward finds its channel closed.
      if (actors_.size() >= settings_.max_tags) {
        reply.send(reply::CapacityExceeded{});
        // The message is concatenated only when debug logging is on for this target, so rejected
        // inserts cost no string building otherwise.
        if (log::enabled(log::Level::Debug, target)) {
          const std::string message =
              "Rejecting insert: at capacity (" + std::to_string(settings_.max_tags) + ")";
          log::write_event(log::Level::Debug, target, message, {{"tag", tag}});
        }
        return;
      }
      auto [sender, receiver] =
          platform::make_channel<ActorCommand<T>>(settings_.actor_channel_size);
      // The actor receives its own copy of the idle sender and, with a board, the board slot for
      // its tag. The sender half of the new channel is kept only in actors_, so erasing the entry
      // is what closes the actor.
      spawn_actor<T>(actor_executor_, tag, settings_.buffer_length, settings_.idle_timeout_secs,
                     std::move(receiver), idle_sender_, board_ ? board_->add(tag) : nullptr);
      actor = actors_.emplace(tag, std::move(sender)).first;
      KLOG_INFO(target, "Spawned new actor", {"tag", tag}, {"count", actors_.size()});
    }
    forward(actor, std::move(operation), std::move(reply));
  }

  template <class C>
  void query(const std::string& tag, C&& operation, ReplySender<T>&& reply) {
    // A query for an unmapped tag is answered NotFound here and never reaches any actor.
    auto actor = actors_.find(tag);
    if (actor != actors_.end()) {
      forward(actor, std::move(operation), std::move(reply));
      return;
    }
    constexpr CommandLines lines = lines_for<T, C>();
    // BySequence also logs the sequence it asked for. GetNewest, GetOldest and Dump have an empty
    // not_found line, so they log nothing here.
    if constexpr (std::is_same_v<C, command::BySequence>) {
      KLOG_DEBUG(target, lines.not_found, {"tag", tag}, {"sequence", operation.sequence});
    } else if constexpr (!lines.not_found.empty()) {
      KLOG_DEBUG(target, lines.not_found, {"tag", tag});
    }
    reply.send(reply::NotFound{});
  }

  template <class C>
  void forward(typename std::unordered_map<std::string, ActorSender>::iterator actor, C&& operation,
               ReplySender<T>&& reply) {
    // The tag is a reference into the map's key, valid only until the entry is erased.
    constexpr CommandLines lines = lines_for<T, C>();
    const std::string& tag = actor->first;
    // Written before the attempt, whatever its outcome: an idle notification
    // older than this is stale.
    last_sent_[tag] = Clock::now();
    ActorCommand<T> message{ActorOperation<T>(std::move(operation)), std::move(reply)};
    // Only the three outcomes are handled. Full keeps the actor and answers Busy, because the
    // actor is still alive but behind.
    switch (actor->second.try_send(std::move(message))) {
      case platform::TrySendResult::Ok:
        return;
      case platform::TrySendResult::Full:
        KLOG_DEBUG(target, lines.full, {"tag", tag});
        message.reply.send(reply::Busy{});
        return;
      case platform::TrySendResult::Closed: {
        // The actor has ended on its own; a later insert starts a new one.
        std::string removed = tag;
        actors_.erase(actor);
        if (board_) board_->remove(removed, false);
        KLOG_INFO(target, lines.closed, {"tag", removed});
        message.reply.send(reply::NotFound{});
        return;
      }
    }
  }

  // The order of tags follows the unordered map's iteration, so callers get them in no particular
  // order.
  void list_tags(ReplySender<T>&& reply) {
    std::vector<std::string> tags;
    tags.reserve(actors_.size());
    for (const auto& entry : actors_) tags.push_back(entry.first);
    KLOG_DEBUG(target, "Listing active tags", {"count", tags.size()});
    reply.send(reply::Tags{std::move(tags)});
  }

  DispatcherSettings settings_;
  asio::any_io_executor actor_executor_;
  platform::Sender<IdleNotification> idle_sender_;
  // The only sender of each actor's command channel. Removing an entry ends that actor once it
  // drains its queue.
  std::unordered_map<std::string, ActorSender> actors_;
  // When each tag was last forwarded to, set before every try_send and compared with idle_at by
  // handle_idle.
  std::unordered_map<std::string, Clock::time_point> last_sent_;
  std::shared_ptr<TagBoard<T>> board_;  // may be null
};

}  // namespace

template <StatsRecord T>
asio::awaitable<void> dispatcher_task(DispatcherSettings settings,
                                      asio::any_io_executor actor_executor,
                                      platform::Receiver<DispatcherRequest<T>> requests,
                                      platform::Receiver<IdleNotification> idle_receiver,
                                      platform::Sender<IdleNotification> idle_sender,
                                      std::shared_ptr<TagBoard<T>> board) {
  // The settings are logged once at start, with the idle timeout as text.
  KLOG_DEBUG(target, "Dispatcher task started", {"max_tags", settings.max_tags},
             {"buffer_length", settings.buffer_length},
             {"idle_timeout", detail::duration_text(settings.idle_timeout_secs)});
  DispatcherCore<T> core(settings, std::move(actor_executor), std::move(idle_sender),
                         std::move(board));
  // Both channels ring one bell: a single wait serves both, and each turn
  // takes what is there without waiting, requests first.
  auto bell = platform::Doorbell::make();
  requests.set_bell(bell);
  idle_receiver.set_bell(bell);
  // Each turn handles at most one message. Requests are tried first, so a steady stream of
  // requests delays idle evictions but never the other way round.
  for (;;) {
    if (auto request = requests.try_receive()) {
      core.handle(std::move(*request));
      continue;
    }
    if (auto note = idle_receiver.try_receive()) {
      core.handle_idle(std::move(*note));
      continue;
    }
    // The loop breaks only after both receivers came up empty on this turn and the request channel
    // is closed and drained.
    if (requests.finished()) break;  // closed and drained
    // A ring already pending means something may have arrived after the two tries, so the loop
    // tries again rather than wait.
    if (bell->take()) continue;
    co_await bell->wait();
  }
  KLOG_DEBUG(target, "Dispatcher request channel closed, shutting down");
  // Leaving drops every actor's sender: each actor answers its queued
  // commands and ends on its own, unwaited.
}

// JoinSlot lives on the heap because its mutex cannot move. The pointer keeps Dispatcher movable,
// and the mutex stays at one address.
template <StatsRecord T>
Dispatcher<T>::Dispatcher(platform::Sender<DispatcherRequest<T>> requests,
                          platform::JoinHandle<void> join, std::shared_ptr<const TagBoard<T>> board)
    : requests_(std::move(requests)),
      join_(std::make_unique<JoinSlot>()),
      board_(std::move(board)) {
  join_->handle.emplace(std::move(join));
}

template <StatsRecord T>
Dispatcher<T> Dispatcher<T>::spawn(const asio::any_io_executor& executor, std::size_t max_tags,
                                   std::size_t buffer_length, std::uint64_t idle_timeout_secs,
                                   std::size_t request_channel_size, std::size_t actor_channel_size,
                                   bool publish) {
  auto [request_sender, request_receiver] =
      platform::make_channel<DispatcherRequest<T>>(request_channel_size);
  // The idle channel's capacity is the fixed idle_channel_size, not one of spawn's arguments.
  auto [idle_sender, idle_receiver] = platform::make_channel<IdleNotification>(idle_channel_size);
  const DispatcherSettings settings{max_tags, buffer_length, idle_timeout_secs, actor_channel_size};
  // One board is shared: the task writes it through a mutable pointer, and the handle keeps it
  // only as const.
  auto board = publish ? std::make_shared<TagBoard<T>>(max_tags, buffer_length) : nullptr;
  auto join = platform::spawn(
      executor, dispatcher_task<T>(settings, executor, std::move(request_receiver),
                                   std::move(idle_receiver), std::move(idle_sender), board));
  return Dispatcher(std::move(request_sender), std::move(join), std::move(board));
}

template <StatsRecord T>
std::optional<platform::JoinHandle<void>> Dispatcher<T>::take_handle() const {
  if (!join_) return std::nullopt;
  std::lock_guard lock(join_->mutex);
  return std::exchange(join_->handle, std::nullopt);
}

// Not a coroutine: the request is put into the channel at once, and the
// awaitable returned is the wait for the reply itself, so that a request
// costs no coroutine frame of its own.
template <StatsRecord T>
asio::awaitable<std::optional<DispatchResult<T>>> Dispatcher<T>::send(
    std::string tag, DispatcherCommand<T> command) const {
  using Reply = std::optional<DispatchResult<T>>;
  auto [reply_sender, reply_receiver] = platform::make_oneshot<DispatchResult<T>>();
  DispatcherRequest<T> request{std::move(tag), std::move(command), std::move(reply_sender)};
  // A full or closed channel is answered at once with an already completed awaitable, and the
  // reply receiver is dropped unused. Only Ok leaves the caller waiting on the actor's or
  // dispatcher's answer.
  switch (requests_.try_send(std::move(request))) {
    case platform::TrySendResult::Ok:
      break;
    case platform::TrySendResult::Full:
      return platform::ready<Reply>(DispatchResult<T>(reply::Busy{}));
    case platform::TrySendResult::Closed:
      return platform::ready<Reply>(std::nullopt);
  }
  // Nothing when the request was dropped unanswered.
  return std::move(reply_receiver).receive_once();
}

// These explicit instantiations match the extern template declarations in the header, so other
// translation units use these definitions instead of instantiating their own.
template class Dispatcher<ClientStats>;
template class Dispatcher<ServerStats>;
template asio::awaitable<void> dispatcher_task<ClientStats>(
    DispatcherSettings, asio::any_io_executor, platform::Receiver<DispatcherRequest<ClientStats>>,
    platform::Receiver<IdleNotification>, platform::Sender<IdleNotification>,
    std::shared_ptr<TagBoard<ClientStats>>);
template asio::awaitable<void> dispatcher_task<ServerStats>(
    DispatcherSettings, asio::any_io_executor, platform::Receiver<DispatcherRequest<ServerStats>>,
    platform::Receiver<IdleNotification>, platform::Sender<IdleNotification>,
    std::shared_ptr<TagBoard<ServerStats>>);

}  // namespace kestrune::storage
