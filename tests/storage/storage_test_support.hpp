#pragma once

// Drives a dispatcher task by hand: requests go straight into its channel and
// idle notifications can be injected, so every step of a test is an explicit
// settle() of a hand-run loop, never a wait on time.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/test_loop.hpp"
#include "storage/dispatcher.hpp"

namespace kestrune::storage::testing {

using Clock = std::chrono::steady_clock;

inline ClientStats client(std::uint64_t uptime_ms, std::uint64_t sent = 0,
                          std::int64_t timestamp = 0, std::uint64_t lost = 0) {
  ClientStats r;
  r.uptime_ms = uptime_ms;
  r.sent = sent;
  r.timestamp = timestamp;
  r.lost = lost;
  return r;
}

// Captures the storage's debug lines as JSON events for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    log::Settings settings;
    settings.format = log::Format::Json;
    settings.filter = "warn,kestrune::storage::dispatcher=debug";
    settings.out = &text_;
    log::init(settings);
  }
  ~LogCapture() { log::init(log::Settings{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The fields (message included) of every event with this message, in order.
  std::vector<boost::json::object> events(std::string_view message) const {
    std::vector<boost::json::object> out;
    std::size_t pos = 0;
    while (pos < text_.size()) {
      const auto end = text_.find('\n', pos);
      auto line = boost::json::parse(std::string_view(text_).substr(pos, end - pos)).as_object();
      auto& fields = line.at("fields").as_object();
      if (fields.at("message").as_string() == message) out.push_back(fields);
      pos = end + 1;
    }
    return out;
  }

 private:
  std::string text_;
};

// A logged field as text or as a number.
inline std::string text_field(const boost::json::object& event, std::string_view name) {
  const auto* value = event.if_contains(name);
  if (value == nullptr || !value->is_string()) return "<missing>";
  return std::string(value->as_string());
}

inline std::int64_t number_field(const boost::json::object& event, std::string_view name) {
  const auto* value = event.if_contains(name);
  if (value == nullptr || !value->is_number()) return -1;
  return value->to_number<std::int64_t>();
}

template <class T>
class Harness {
 public:
  // The task runs on `loop`; its actors on `actor_executor`, which may be a
  // second loop that the test runs separately to hold the actors still.
  Harness(platform::testing::Loop& loop, boost::asio::any_io_executor actor_executor,
          DispatcherSettings settings, std::size_t request_channel_size = 64)
      : loop_(loop) {
    auto [request_sender, request_receiver] =
        platform::make_channel<DispatcherRequest<T>>(request_channel_size);
    auto [idle_sender, idle_receiver] = platform::make_channel<IdleNotification>(idle_channel_size);
    requests_ = std::move(request_sender);
    idle_ = idle_sender;
    join_ = platform::spawn(
        loop.executor(),
        dispatcher_task<T>(settings, std::move(actor_executor), std::move(request_receiver),
                           std::move(idle_receiver), std::move(idle_sender)));
    loop_.settle();
  }

  // Queues a request without running anything.
  ReplyReceiver<T> submit(std::string tag, DispatcherCommand<T> command) {
    auto [reply_sender, reply_receiver] = platform::make_oneshot<DispatchResult<T>>();
    EXPECT_EQ(requests_.try_send(DispatcherRequest<T>{std::move(tag), std::move(command),
                                                      std::move(reply_sender)}),
              platform::TrySendResult::Ok);
    return std::move(reply_receiver);
  }

  // Submits, runs the loop, and returns the reply, which must have arrived.
  DispatchResult<T> ask(std::string tag, DispatcherCommand<T> command) {
    auto receiver = submit(std::move(tag), std::move(command));
    loop_.settle();
    auto result = receiver.try_receive();
    if (!result) {
      ADD_FAILURE() << "no reply";
      return reply::NotFound{};
    }
    return std::move(*result);
  }

  void notify_idle(std::string tag, Clock::time_point idle_at) {
    EXPECT_EQ(idle_.try_send(IdleNotification{std::move(tag), idle_at}),
              platform::TrySendResult::Ok);
  }

  // Drops the request channel's and the injector's senders.
  void close() {
    requests_ = {};
    idle_ = {};
  }

  platform::JoinHandle<void>& join() { return join_; }

 private:
  platform::testing::Loop& loop_;
  platform::Sender<DispatcherRequest<T>> requests_;
  platform::Sender<IdleNotification> idle_;
  platform::JoinHandle<void> join_;
};

// The sequences of an Ok reply's records; fails on any other reply.
template <class T>
std::vector<std::uint64_t> ok_sequences(const DispatchResult<T>& result) {
  std::vector<std::uint64_t> out;
  const auto* ok = std::get_if<reply::Ok<T>>(&result);
  if (ok == nullptr) {
    ADD_FAILURE() << "expected Ok, got " << describe(result);
    return out;
  }
  EXPECT_EQ(ok->response.count, ok->response.records.size());
  for (const auto& r : ok->response.records) out.push_back(r.sequence);
  return out;
}

template <class T>
std::optional<std::uint64_t> inserted(const DispatchResult<T>& result) {
  if (const auto* r = std::get_if<reply::Inserted>(&result)) return r->sequence;
  return std::nullopt;
}

template <class T>
std::vector<std::string> sorted_tags(const DispatchResult<T>& result) {
  const auto* tags = std::get_if<reply::Tags>(&result);
  if (tags == nullptr) {
    ADD_FAILURE() << "expected Tags, got " << describe(result);
    return {};
  }
  auto out = tags->tags;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrune::storage::testing
