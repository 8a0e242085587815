// Hostile and slow clients over real sockets, on both listeners: a head
// dribbled byte by byte, a body that never ends, a client that never reads its
// answer, a connection flood beyond the descriptor limit and more SSE streams
// than the session cap. In each, other clients keep being served and nothing
// hangs for good.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/mcp_test_support.hpp"
#include "mcp_server/streamable.hpp"
#include "mcp_server/tools.hpp"
#include "support/app_server.hpp"
#include "support/log_capture.hpp"
#include "support/payloads.hpp"
#include "support/process.hpp"

namespace {

using namespace kestrune::testing;
using namespace std::chrono_literals;
using kestrune::mcp_server::testing::eventually;
using kestrune::mcp_server::testing::kStreamableHeaders;
using kestrune::mcp_server::testing::request_text;
using kestrune::mcp_server::testing::Runner;
using kestrune::mcp_server::testing::SseSession;

// A short whole-request time-out, so that cutting off takes a moment.
kestrune::cli::RuntimeConfig short_timeout_config() {
  auto config = test_config();
  config.request_timeout_secs = 1;
  return config;
}

bool health_is_served(std::uint16_t port) {
  RawClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  return client.read_response().status == 200;
}

// A socket whose receive buffer is as small as the kernel allows, set before
// connecting so the window stays small.
int connect_small_window(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes; the byte count, or -1 when nothing comes for
// `quiet` while the connection stays open.
long read_to_close(int fd, std::chrono::milliseconds quiet = 5s) {
  long total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return -1;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += n;
  }
}

// Stores `count` client records under `tag`, pipelined in batches so that
// filling takes a moment.
void fill_client_buffer(std::uint16_t port, const std::string& tag, int count) {
  RawClient filler(port);
  for (int sent = 0; sent < count;) {
    std::string batch;
    int n = 0;
    for (; n < 200 && sent + n < count; ++n) {
      const std::string body = client_payload(tag, (sent + n) % 60);
      batch +=
          "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    filler.send(batch);
    for (int i = 0; i < n; ++i) ASSERT_EQ(filler.read_response().status, 202);
    sent += n;
  }
}

// The MCP listener over an application's state, with the limits against slow
// clients that `config` gives, on a thread of its own. Its end aborts the
// server and waits for its connections to close, as the process does.
class McpListener {
 public:
  McpListener(const kestrune::SharedAppState& app, const kestrune::cli::RuntimeConfig& config,
              std::chrono::steady_clock::duration keepalive =
                  kestrune::mcp_server::kKeepaliveInterval) {
    auto state = kestrune::mcp_server::McpServerState::create(app, false);
    state.tools_call = kestrune::mcp_server::handle_tools_call;
    state.keepalive_interval = keepalive;
    boost::asio::ip::tcp::endpoint bound;
    auto spawned = kestrune::mcp_server::spawn_server(
        runner_.ioc, std::move(state), {boost::asio::ip::make_address("127.0.0.1"), 0}, &bound,
        kestrune::app::server_options(config));
    if (!spawned) throw std::runtime_error(spawned.error());
    task_ = std::move(*spawned);
    port_ = bound.port();
  }
  ~McpListener() {
    task_.abort();
    kestrune::platform::http::testing::Event joined;
    boost::asio::co_spawn(runner_.ioc, task_.join(),
                          [&](std::exception_ptr, kestrune::platform::JoinResult<void>) {
                            joined.set();
                          });
    EXPECT_TRUE(joined.wait());
  }
  McpListener(const McpListener&) = delete;
  McpListener& operator=(const McpListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Runner runner_;
  kestrune::platform::JoinHandle<void> task_;
  std::uint16_t port_ = 0;
};

// The two listeners of the process over one application, as main() sets them
// up: the API's and the MCP listener, with the same limits against slow
// clients (the test configuration's 1-second time-out).
enum class Listener { Api, Mcp };

class OnEachListener : public ::testing::TestWithParam<Listener> {
 protected:
  void start(const kestrune::cli::RuntimeConfig& config = short_timeout_config()) {
    app_.emplace(config);
    mcp_.emplace(app_->state(), config);
  }

  std::uint16_t api_port() const { return app_->port(); }
  std::uint16_t port() const { return GetParam() == Listener::Api ? app_->port() : mcp_->port(); }

  // A request this listener answers with 200 at once.
  std::string quick_request() const {
    if (GetParam() == Listener::Api) return "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
    return request_text("POST", "/mcp", kStreamableHeaders,
                        R"({"jsonrpc":"2.0","method":"ping","id":1})");
  }
  bool is_served() {
    RawClient client(port());
    client.send(quick_request());
    return client.read_response().status == 200;
  }
  // The start of a request line this listener routes.
  std::string request_line() const {
    return GetParam() == Listener::Api ? "GET /health HTTP/1.1" : "POST /mcp HTTP/1.1";
  }
  // The whole buffer of client tag `tag`: a large answer.
  std::string dump_request(const std::string& tag) const {
    if (GetParam() == Listener::Api) {
      return "GET /api/v1/dump?type=client&tag=" + tag + " HTTP/1.1\r\nHost: t\r\n\r\n";
    }
    return request_text("POST", "/mcp", kStreamableHeaders,
                        R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":{"name":)"
                        R"("dump_tag","arguments":{"tag":")" +
                            tag + R"(","type":"client"}}})");
  }

 private:
  // The MCP listener goes first: its connections hold the application's state.
  std::optional<AppServer> app_;
  std::optional<McpListener> mcp_;
};

INSTANTIATE_TEST_SUITE_P(Listeners, OnEachListener, ::testing::Values(Listener::Api, Listener::Mcp),
                         [](const auto& info) {
                           return info.param == Listener::Api ? "Api" : "Mcp";
                         });

TEST_P(OnEachListener, DribbledHeadIsCutOffWhileOthersAreServed) {
  start();
  RawClient dribbler(port());
  const std::string head = request_line() + "\r\nHost: t\r\nX-Slow: " + std::string(200, 'a');
  const auto start = std::chrono::steady_clock::now();
  bool cut_off = false;
  // One byte every 50 ms: the head would take 12 s to arrive.
  for (char c : head) {
    try {
      dribbler.send(std::string(1, c));
    } catch (const std::exception&) {
      cut_off = true;  // the connection is gone
      break;
    }
    if (dribbler.closed_by_peer(50ms)) {
      cut_off = true;
      break;
    }
    if (c == 'a' && std::chrono::steady_clock::now() - start < 500ms) {
      EXPECT_TRUE(is_served());
    }
  }
  EXPECT_TRUE(cut_off);
  // Well before the head could have been finished (the time-out is 1 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(is_served());
}

TEST_P(OnEachListener, IdleKeepAliveConnectionIsNotCutOff) {
  // The clock starts with a request's first byte, not while a connection
  // waits for its next request.
  start();
  RawClient client(port());
  client.send(quick_request());
  EXPECT_EQ(client.read_response().status, 200);
  std::this_thread::sleep_for(2500ms);
  client.send(quick_request());
  EXPECT_EQ(client.read_response().status, 200);
}

TEST(HostileClients, RequestCutByTheTimeOutEndsWhereverItWaits) {
  // Whatever the inner work awaits when the time-out passes, the client gets
  // the time-out's bare 503, and no inner layer logs an answer of its own.
  const std::string record = client_payload("probe-1", 0);
  const std::string post_head =
      "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: ";
  struct Case {
    const char* waiting_for;
    Storage storage;
    std::string request;
  };
  const Case cases[] = {
      {"the rest of the body", Storage::Running,
       post_head + std::to_string(record.size()) + "\r\n\r\n" + record.substr(0, 10)},
      {"the storage's reply to an insert", Storage::Stalled,
       post_head + std::to_string(record.size()) + "\r\n\r\n" + record},
      {"the storage's reply to a query", Storage::Stalled,
       "GET /api/v1/latest?type=client&tag=probe-1 HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting_for);
    LogCapture capture("debug");
    {
      AppServer app(short_timeout_config(), c.storage);
      RawClient client(app.port());
      client.send(c.request);
      const auto res = client.read_response();  // within the test wait of 5 s
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.body, "");
      for (const auto& [name, value] : res.headers) {
        EXPECT_TRUE(name == "content-length" || name == "date" || name == "connection") << name;
      }
    }  // the server's threads are joined: every line is written
    const std::string& logs = capture.text();
    EXPECT_NE(logs.find("Request started"), std::string::npos) << logs;
    for (const char* line :
         {"finished processing request", "Request completed", "response failed"}) {
      EXPECT_EQ(logs.find(line), std::string::npos) << line << " in\n" << logs;
    }
  }
}

TEST_P(OnEachListener, ClientThatNeverReadsItsAnswerIsCutOff) {
  auto config = short_timeout_config();
  constexpr int kRecords = 24000;  // a dump of some 13 MB, more than socket buffers hold
  config.client_buffer_length = kRecords;
  start(config);
  fill_client_buffer(api_port(), "big", kRecords);

  const int fd = connect_small_window(port());
  const std::string request = dump_request("big");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The answer stalls in the socket buffers; meanwhile others are served.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(is_served());
  std::this_thread::sleep_for(2s);
  // By now the server has given up on this client: what was buffered comes
  // out, then the connection ends, well short of the whole answer.
  RawClient reader(port());
  reader.send(request);
  const auto whole = reader.read_response();
  ASSERT_EQ(whole.status, 200);
  const long got = read_to_close(fd);
  ::close(fd);
  EXPECT_GE(got, 0) << "the connection was kept open";
  EXPECT_LT(static_cast<std::size_t>(got), whole.head.size() + whole.body.size());
}

TEST(HostileClients, QuietEventStreamsOnTheMcpListenerStayOpen) {
  // An event stream with nothing to send is not a client that stopped
  // reading: neither kind is cut by the listener's 1-second limits.
  const auto config = short_timeout_config();
  AppServer app(config);
  // Quieter than the time-out between comments.
  McpListener mcp(app.state(), config, 1500ms);

  SseSession sse(mcp.port());
  ASSERT_EQ(sse.head().status, 200);
  RawClient keepalive(mcp.port());
  keepalive.send(request_text("GET", "/mcp", kStreamableHeaders));
  ASSERT_EQ(keepalive.read_response(true).status, 200);
  std::this_thread::sleep_for(2500ms);
  // The keep-alive stream has sent its first comment after its quiet time...
  EXPECT_EQ(keepalive.read_chunk(), kestrune::mcp_server::kKeepaliveComment);
  // ...and the silent SSE session still delivers.
  RawClient poster(mcp.port());
  poster.send(
      request_text("POST", sse.message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":7})"));
  EXPECT_EQ(poster.read_response().status, 200);
  EXPECT_EQ(sse.next_event(), "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":7}\n\n");
}

// --- The binary itself, for what only a process shows.

// The sanitizers' runtime checks memory through a pipe of its own (for a
// dynamic type check, for a report): with every descriptor taken it cannot,
// and it reports errors that are not there and ends the process. The tests
// that take every descriptor away therefore run on the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedSkip = "the sanitizers need descriptors of their own";

std::string config_text(unsigned short port, const std::string& extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"request_timeout_secs":2})" + extra + "}";
}

TEST(HostileClients, ConnectionFloodBeyondTheDescriptorLimitDegradesThenRecovers) {
  if (kSanitized) GTEST_SKIP() << kSanitizedSkip;
  const auto port = free_port();
  ChildProcess server({"/usr/bin/prlimit", "--nofile=64", "--", kestrune_binary(), "--config",
                       write_temp_file(config_text(port))},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("Starting server on")) << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(port));

  // Far more connections than the server has descriptors; each asks once.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 150; ++i) {
    flood.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(flood.back()->connected());  // the kernel's backlog takes them
    flood.back()->send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(server.wait_for_stdout("Too many open files")) << server.out();
  EXPECT_NE(server.out().find("accept failed"), std::string::npos);

  // Degraded: a newcomer waits in the backlog while every descriptor is held...
  RawClient newcomer(port);
  newcomer.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(newcomer.closed_by_peer(1500ms));

  // ...and is served once the flood has gone.
  flood.clear();
  EXPECT_EQ(newcomer.read_response().status, 200);
  EXPECT_TRUE(health_is_served(port));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out().find("Shutdown complete"), std::string::npos);
}

std::string mcp_section(unsigned short port) {
  return R"(,"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         "}";
}

TEST(HostileClients, SlowHeadsOnTheMcpListenerExhaustingDescriptorsLeaveTheProcessServing) {
  if (kSanitized) GTEST_SKIP() << kSanitizedSkip;
  // Three workers: the API's first connection goes to the first of them, and
  // its accept then turns to the second; the turn of the third comes while
  // slow heads on the MCP listener hold every descriptor.
  const auto http_port = free_port();
  const auto mcp_port = free_port();
  ChildProcess server({"/usr/bin/prlimit", "--nofile=256", "--", kestrune_binary(), "--config",
                       write_temp_file(config_text(http_port, mcp_section(mcp_port)))},
                      {"NO_COLOR=1", "KESTRUNE_WORKERS=3"});
  ASSERT_TRUE(server.wait_for_stdout("Starting server on")) << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(http_port));
  const std::string body = client_payload("before", 1);
  {
    RawClient sender(http_port);
    sender.send(
        "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(sender.read_response().status, 202);
  }

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawClient>(mcp_port));
    ASSERT_TRUE(slow.back()->connected());  // the kernel's backlog takes them
    slow.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  ASSERT_TRUE(server.wait_for_stdout("Too many open files")) << server.out() << server.err();

  // The API listener is out of descriptors too: its client waits in the
  // backlog until the slow heads are cut by their 2-second time-out.
  RawClient health(http_port);
  health.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(health.read_response().status, 200) << server.out() << server.err();
  // Both listeners serve again; nothing stored was lost.
  EXPECT_TRUE(health_is_served(http_port));
  RawClient pinger(mcp_port);
  pinger.send(request_text("POST", "/mcp", kStreamableHeaders,
                           R"({"jsonrpc":"2.0","method":"ping","id":1})"));
  EXPECT_EQ(pinger.read_response().status, 200);
  RawClient reader(http_port);
  reader.send("GET /api/v1/latest?type=client&tag=before HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(reader.read_response().body.find(R"("count":1,)"), std::string::npos);

  slow.clear();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  EXPECT_EQ(server.out().find("uncaught exception"), std::string::npos) << server.out();
  EXPECT_EQ(server.err(), "");
}

TEST(HostileClients, SessionCapOnTheMcpListenerLeavesOtherClientsServed) {
  // 1025 streams plus the clients below, on both sides of the connections.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    if (limit.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const auto http_port = free_port();
  const auto mcp_port = free_port();
  ChildProcess server({"/usr/bin/prlimit", "--nofile=4096", "--", kestrune_binary(), "--config",
                       write_temp_file(config_text(http_port, mcp_section(mcp_port)))},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("MCP SSE server started successfully"))
      << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(http_port));

  std::vector<std::unique_ptr<SseSession>> sessions;
  for (int i = 0; i < 1024; ++i) {
    sessions.push_back(std::make_unique<SseSession>(mcp_port));
    ASSERT_EQ(sessions.back()->head().status, 200) << "stream " << i + 1;
  }
  // Past the cap: refused with the retry hint, and nothing else suffers.
  for (int i = 0; i < 3; ++i) {
    SseSession refused(mcp_port);
    EXPECT_EQ(refused.head().status, 503);
    EXPECT_EQ(refused.head().header("retry-after"), "5");
  }
  EXPECT_TRUE(health_is_served(http_port));
  RawClient streamable(mcp_port);
  streamable.send(kestrune::mcp_server::testing::request_text(
      "POST", "/mcp", kestrune::mcp_server::testing::kStreamableHeaders,
      R"({"jsonrpc":"2.0","method":"ping","id":1})"));
  const auto pinged = streamable.read_response();
  EXPECT_EQ(pinged.status, 200);
  EXPECT_NE(pinged.body.find(R"("result":{})"), std::string::npos) << pinged.body;
  // An established session still gets its answers.
  RawClient poster(mcp_port);
  poster.send(kestrune::mcp_server::testing::request_text(
      "POST", sessions.front()->message_path(), {}, R"({"jsonrpc":"2.0","method":"ping","id":9})"));
  EXPECT_EQ(poster.read_response().status, 200);
  EXPECT_EQ(sessions.front()->next_event(),
            "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":9}\n\n");

  // Streams that end free their places.
  sessions.resize(1000);
  EXPECT_TRUE(eventually([&] { return SseSession(mcp_port).head().status == 200; }));
  sessions.clear();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
