#pragma once

// The whole application (dispatchers, shared state, routes and middleware, as
// main() assembles them) served in-process on 127.0.0.1, port 0, for tests
// that talk HTTP to it. The storage runs on an io_context of its own, so a
// test can keep it from running (every request then queues) or end it.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "app.hpp"
#include "http/http_test_support.hpp"

namespace kestrune::testing {

using platform::http::testing::RawClient;
using platform::http::testing::RawResponse;

// Defaults of the configuration, with small buffers and nothing timed.
inline cli::RuntimeConfig test_config() {
  cli::RuntimeConfig config;
  config.listen_addr = {boost::asio::ip::make_address("127.0.0.1"), 0};
  config.request_timeout_secs = 10;
  config.client_count = 25;
  config.server_count = 5;
  config.client_buffer_length = 16;
  config.server_buffer_length = 16;
  config.client_idle_timeout = 0;
  config.server_idle_timeout = 0;
  config.handler_channel_size = 8192;
  config.actor_channel_size = 256;
  config.retry_after_secs = 5;
  config.max_query_limit = 1'000'000;
  config.dump_enabled = true;
  return config;
}

enum class Storage { Running, Stalled };

class AppServer {
 public:
  explicit AppServer(cli::RuntimeConfig config = test_config(),
                     Storage storage = Storage::Running) {
    auto dispatchers = app::spawn_dispatchers(storage_ioc_.get_executor(), config);
    if (auto join = dispatchers.client.take_handle()) joins_.push_back(std::move(*join));
    if (auto join = dispatchers.server.take_handle()) joins_.push_back(std::move(*join));
    state_ = app::make_app_state(std::move(dispatchers), config);
    if (storage == Storage::Running) {
      // No work guard: run() returns once the dispatcher tasks have ended.
      storage_thread_ = std::thread([this] {
        storage_ioc_.run();
        storage_done_.set();
      });
    }
    server_.emplace(app::build_app(state_, config, std::make_shared<RequestIdCounter>(0)),
                    app::server_options(config));
  }

  ~AppServer() {
    server_.reset();
    state_.reset();  // closes the request channels: the dispatchers end
    if (storage_thread_.joinable()) {
      if (!storage_done_.wait()) storage_ioc_.stop();
      storage_thread_.join();
    }
  }

  std::uint16_t port() const { return server_->port(); }
  const SharedAppState& state() const { return state_; }

  RawResponse request(const std::string& text) {
    RawClient client(port());
    client.send(text);
    return client.read_response(text.rfind("HEAD ", 0) == 0);
  }

  RawResponse get(const std::string& target) {
    return request("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
  }

  RawResponse post(const std::string& body,
                   std::optional<std::string> content_type = "application/json",
                   const std::string& target = "/api/v1/collect") {
    std::string text = "POST " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (content_type) text += "Content-Type: " + *content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request(text);
  }

  // Occupies `n` places of the client dispatcher's request channel with
  // requests that are never answered (for a stalled storage only).
  void occupy_client_requests(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      boost::asio::co_spawn(
          occupier_ioc_,
          [state = state_]() -> boost::asio::awaitable<void> {
            co_await state->client_dispatcher.send("occupier", storage::command::ListTags{});
          },
          boost::asio::detached);
    }
    occupier_ioc_.poll();  // each send is queued and now waits for its reply
  }

  // Ends both dispatcher tasks while the state still holds their handles, as
  // if they had died: every request then finds the storage gone.
  void kill_storage() {
    for (auto& join : joins_) join.abort();
    // With no work guard, run() returns once every storage task has ended.
    ASSERT_TRUE(storage_done_.wait());
  }

 private:
  // Destroyed last: a reply channel of an occupying request wakes its waiter
  // here when the stalled storage is destroyed.
  boost::asio::io_context occupier_ioc_;
  boost::asio::io_context storage_ioc_;
  std::vector<platform::JoinHandle<void>> joins_;
  SharedAppState state_;
  std::thread storage_thread_;
  platform::http::testing::Event storage_done_;
  std::optional<platform::http::testing::TestServer> server_;
};

}  // namespace kestrune::testing
