/*
 * Checks how the HTTP server stops. shutdown() lets a request already in flight finish, while it
 * closes idle and streaming connections and turns away new ones. abort(), and terminal
 * cancellation of serve(), cut everything at once. The fixture's router offers three routes: a
 * handler parked on a gate, an instant handler and an event stream that never ends by itself.
 * Events set on handler entry and from destructors let the test thread see what the server did to
 * each coroutine. Further tests check bind error reporting and how connections spread over several
 * contexts.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/http_test_support.hpp"
#include "platform/http/router.hpp"
#include "platform/runtime.hpp"

namespace kestrune::platform::http {
namespace {

namespace asio = boost::asio;
using testing::Event;
using testing::Gate;
using testing::RawClient;
using testing::TestServer;

// Shows whether the slow handler's coroutine frame was destroyed before it reached its end. The
// destructor sets the event only while finished is still false, so a cancelled handler signals and
// one that completes stays silent.
struct CancelProbe {
  Event& event;
  bool finished = false;
  ~CancelProbe() {
    if (!finished) event.set();
  }
};

class EndlessStream final : public StreamBody {
 public:
  explicit EndlessStream(Event& destroyed) : destroyed_(destroyed) {}
  ~EndlessStream() override { destroyed_.set(); }
  // Yields one event, then waits on a timer set to the largest time point. The stream therefore
  // ends only when its coroutine is cancelled or destroyed, and the trailing nullopt is reached
  // only if that wait returns normally.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return "data: hello\n\n";
    }
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  Event& destroyed_;
  bool sent_ = false;
};

class ServerStopTest : public ::testing::Test {
 protected:
  // Each test builds its own router over the fixture's gate and events. The lambdas capture this,
  // so they rely on the fixture outliving the server built inside the test body.
  Handler routes() {
    Router router;
    router.get("/slow", [this](Request&) -> asio::awaitable<Response> {
      CancelProbe probe{slow_cancelled};
      slow_entered.set();
      // slow_entered is set just before this wait, so the test knows the request is in flight
      // before it stops the server.
      co_await gate.wait();
      probe.finished = true;
      co_return Response(200, "finished");
    });
    router.get("/fast",
               [](Request&) -> asio::awaitable<Response> { co_return Response(200, "ok"); });
    router.get("/events", [this](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.set_header("content-type", "text/event-stream");
      // The response owns the stream body. Its destructor sets stream_destroyed, which tells the
      // test that the server released it.
      res.set_stream(std::make_unique<EndlessStream>(stream_destroyed));
      co_return res;
    });
    return router.handler();
  }

  Gate gate;
  Event slow_entered;
  Event slow_cancelled;
  Event stream_destroyed;
};

TEST_F(ServerStopTest, ShutdownFinishesInFlightRequestsAndClosesIdleConnections) {
  TestServer server(routes());
  RawClient idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(idle.read_response().body, "ok");
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(slow_entered.wait());
  RawClient streaming(server.port());
  streaming.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
  // Reads only the response head, so the body can then be taken chunk by chunk.
  streaming.read_response(/*head_request=*/true);
  EXPECT_EQ(streaming.read_chunk(), "data: hello\n\n");

  // At this point the slow request is held at the gate, the stream waits forever and the idle
  // connection waits for its next request.
  server.server().shutdown();

  // The idle keep-alive connection closes at once; the open stream ends with
  // its last chunk and closes.
  EXPECT_TRUE(idle.closed_by_peer());
  // nullopt means the terminating chunk arrived: shutdown ended the endless stream instead of
  // waiting on its timer.
  EXPECT_EQ(streaming.read_chunk(), std::nullopt);
  EXPECT_TRUE(streaming.closed_by_peer());
  EXPECT_TRUE(stream_destroyed.wait());
  // No new connection is served.
  RawClient late(server.port());
  // A late connect may be refused outright, or accepted and closed at once; either counts as not
  // served.
  EXPECT_TRUE(!late.connected() || late.closed_by_peer());
  // The request in flight is not cut, and holds serve() back.
  EXPECT_FALSE(server.served().is_set());
  EXPECT_FALSE(slow_cancelled.is_set());

  // Only now can the slow handler finish. Its response carries connection: close, and serve()
  // completes after it.
  gate.open();
  auto res = busy.read_response();
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(server.served().wait());
  EXPECT_FALSE(slow_cancelled.is_set());
}

// Same setup as the shutdown test, but the gate never opens. serve() must still end, and the slow
// handler's probe fires because its frame is destroyed before it finishes.
TEST_F(ServerStopTest, AbortCutsEverythingAtOnce) {
  TestServer server(routes());
  RawClient idle(server.port());
  idle.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(idle.read_response().body, "ok");
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(slow_entered.wait());
  RawClient streaming(server.port());
  streaming.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
  streaming.read_response(/*head_request=*/true);
  EXPECT_EQ(streaming.read_chunk(), "data: hello\n\n");

  server.server().abort();

  EXPECT_TRUE(server.served().wait());
  EXPECT_TRUE(slow_cancelled.wait());
  EXPECT_TRUE(stream_destroyed.wait());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(streaming.closed_by_peer());
}

// Drives Server on its own io_context instead of TestServer, so that serve() can be cancelled
// through a bound cancellation slot.
TEST_F(ServerStopTest, CancellingServeAborts) {
  asio::io_context ioc;
  Server server(ioc, routes());
  ASSERT_TRUE(server.bind({asio::ip::make_address("127.0.0.1"), 0}));
  asio::cancellation_signal cancel;
  Event served;
  asio::co_spawn(
      ioc, server.serve(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { served.set(); }));
  std::thread runner([&] { ioc.run(); });
  RawClient busy(server.local_endpoint().port());
  busy.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(slow_entered.wait());
  // emit is posted so it runs on the runner thread that executes serve(), not on the test thread.
  asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(served.wait());
  EXPECT_TRUE(slow_cancelled.wait());
  EXPECT_TRUE(busy.closed_by_peer());
  // run() returns only once no work is left, so this join returning also shows cancellation left
  // nothing pending.
  runner.join();
}

TEST(ServerBindTest, ReportsTheOsErrorAndTheBoundPort) {
  asio::io_context ioc;
  Server first(ioc, [](Request&) -> asio::awaitable<Response> { co_return Response(200); });
  // Port 0 lets the OS pick a free port; the returned endpoint carries the chosen one.
  auto bound = first.bind({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(first.local_endpoint(), *bound);

  Server second(ioc, [](Request&) -> asio::awaitable<Response> { co_return Response(200); });
  // A second bind to the same endpoint fails, and the error carries the OS message text.
  auto clash = second.bind(*bound);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "Address already in use");
}

TEST(ServerContextsTest, ConnectionsAreSpreadOverTheGivenContexts) {
  Runtime runtime(2);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  Router router;
  router.get("/where", [&](Request&) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    co_return Response(200, "here");
  });
  Server server(runtime.contexts(), router.handler());
  auto bound = server.bind({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  auto serving = runtime.spawn(server.serve());
  {
    // Consecutive connections go to the contexts in turn, each one thread.
    RawClient first(bound->port());
    RawClient second(bound->port());
    // first, second, first: two connections taken in turn land on different contexts, so two
    // thread ids are expected. The third request reuses the first connection and adds no new
    // thread.
    for (auto* client : {&first, &second, &first}) {
      client->send("GET /where HTTP/1.1\r\nhost: x\r\n\r\n");
      EXPECT_EQ(client->read_response().body, "here");
    }
  }
  server.shutdown();
  // With no request in flight, shutdown lets serve() complete normally.
  EXPECT_TRUE(runtime.block_on(serving.join()).completed());
  std::lock_guard lock(mutex);
  // The lock is needed because handlers on the runtime threads wrote the set.
  EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
}  // namespace kestrune::platform::http
