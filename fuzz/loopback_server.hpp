#pragma once

// The HTTP server of the real framework on 127.0.0.1, port 0, and a client
// that sends one fuzz input on a fresh connection, half-closes it and reads
// until the server closes: bytes in, responses (or nothing) and a closed
// connection out. Server and client share one io_context run on the fuzzing
// thread, so every execution is deterministic and needs no thread hand-off.
//
// A connection the server does not close within kHangLimit after the client
// has sent everything is a hang: the target aborts so that libFuzzer keeps
// the input. Every wait inside the server (body drain, linger) ends sooner
// once the client has half-closed.

#include <chrono>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"

namespace kestrune::fuzz {

inline constexpr std::chrono::seconds kHangLimit{10};

// Turns a handler exception or a 500 into a crash report: no handler of the
// stacks under test has a legitimate reason for either.
inline platform::http::Handler fail_on_internal_error(platform::http::Handler inner) {
  return [inner = std::move(inner)](
             platform::http::Request& request) -> boost::asio::awaitable<platform::http::Response> {
    platform::http::Response response;
    try {
      response = co_await inner(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "handler threw: %s\n", e.what());
      std::abort();
    }
    FUZZ_CHECK(response.status() != 500);
    co_return response;
  };
}

class LoopbackServer {
 public:
  // Debug logging into `log_` in `format`, so that log formatting of hostile
  // input is fuzzed too; every line must be one well-formed JSON object when
  // the format is Json.
  LoopbackServer(platform::http::Handler handler, log::Format format)
      : LoopbackServer([&handler](const auto&) { return std::move(handler); }, format) {}

  // The handler built by `make` from the fuzzing thread's executor, for
  // handlers that start tasks of their own (storage): they run on that thread
  // between the exchanges' steps.
  template <typename MakeHandler>
    requires std::is_invocable_r_v<platform::http::Handler, MakeHandler,
                                   const boost::asio::any_io_executor&>
  LoopbackServer(MakeHandler make, log::Format format)
      : log_format_(format),
        server_(ioc_, fail_on_internal_error(make(boost::asio::any_io_executor(
                          ioc_.get_executor())))) {
    log::Settings settings;
    settings.format = format;
    settings.filter = "debug";
    settings.out = &log_;
    log::init(settings);
    auto bound = server_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
      std::abort();
    }
    endpoint_ = *bound;
    boost::asio::co_spawn(ioc_, server_.serve(), boost::asio::detached);
  }

  // Everything the server sent back for `input`.
  std::string exchange(std::string_view input) {
    std::string reply;
    bool done = false;
    boost::asio::co_spawn(ioc_, client(input, reply), [&done](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done) {
      ioc_.run_one_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "hang: the server kept the connection open\n");
        std::abort();
      }
    }
    // Whatever the closed connection still has to do (its clean-up).
    ioc_.poll();
    check_log();
    return reply;
  }

 private:
  boost::asio::awaitable<void> client(std::string_view input, std::string& reply) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::socket socket(ioc_);
    auto [connect_ec] = co_await socket.async_connect(endpoint_, use_tuple);
    if (connect_ec) {
      std::fprintf(stderr, "connect failed: %s\n", connect_ec.message().c_str());
      std::abort();
    }
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto send = [&]() -> asio::awaitable<void> {
      // A server that closes early makes the write fail; reading goes on.
      co_await asio::async_write(socket, asio::buffer(input), use_tuple);
      boost::system::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    };
    auto receive = [&]() -> asio::awaitable<void> {
      char buffer[4096];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        reply.append(buffer, n);
        if (ec) co_return;  // end of stream or reset: the connection is closed
      }
    };
    co_await (send() && receive());
  }

  void check_log() {
    if (log_format_ == log::Format::Json) {
      std::size_t start = 0;
      while (start < log_.size()) {
        std::size_t end = log_.find('\n', start);
        if (end == std::string::npos) end = log_.size();
        boost::system::error_code ec;
        const auto line = boost::json::parse(std::string_view(log_).substr(start, end - start), ec);
        if (ec || !line.is_object()) {
          std::fprintf(stderr, "log line is not a JSON object: %s\n",
                       log_.substr(start, end - start).c_str());
          std::abort();
        }
        start = end + 1;
      }
    }
    log_.clear();
  }

  std::string log_;
  log::Format log_format_;
  boost::asio::io_context ioc_{1};
  platform::http::Server server_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace kestrune::fuzz
