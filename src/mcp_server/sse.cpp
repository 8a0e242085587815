#include "mcp_server/sse.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_state.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/protocol.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrune::mcp_server {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "kestrune::mcp_server";
constexpr std::string_view kEntropyFailure =
    "OS entropy source unavailable — cannot generate secure session ID";
constexpr std::string_view kMessagePath = "/mcp/message/";

// Never sent: the stream dropping its sender is the disconnect signal.
struct StreamGone {};

// The body of GET /mcp/sse. The connection destroys it the moment the stream
// ends, and with it the queue's receiving end and the disconnect notifier.
class SessionStream final : public http::StreamBody {
 public:
  SessionStream(platform::Receiver<std::string> events,
                platform::OneShotSender<StreamGone> disconnect,
                std::shared_ptr<ops::Counters> counters)
      : events_(std::move(events)),
        disconnect_(std::move(disconnect)),
        open_(std::move(counters), &ops::Counters::mcp_sse_sessions) {}

  asio::awaitable<std::optional<std::string>> next() override {
    co_return co_await events_.receive();
  }

 private:
  platform::Receiver<std::string> events_;
  platform::OneShotSender<StreamGone> disconnect_;
  ops::GaugeHold open_;
};

// Removes the session once its stream has been dropped. Refers to the session
// map only, never to the application state, and owns it only while holding
// its lock: a clean-up still waiting when the server's tasks end goes with the
// map rather than keeping it (and itself) alive.
asio::awaitable<void> clean_up_on_disconnect(std::string id,
                                             std::weak_ptr<platform::AsyncRwLock<SessionMap>> weak,
                                             platform::OneShotReceiver<StreamGone> disconnect) {
  co_await disconnect.receive();
  auto sessions = weak.lock();
  if (!sessions) co_return;  // the server is gone, and its sessions with it
  auto acquiring = sessions->write();
  sessions.reset();
  auto map = co_await std::move(acquiring);
  // Erasing drops the session's sender, which closes its queue.
  const bool removed = map->erase(id) > 0;
  map = {};
  if (removed) KLOG_DEBUG(kLogTarget, "MCP SSE session cleaned up on disconnect", {"session", id});
}

std::string hex(const std::array<unsigned char, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace

platform::Result<std::string> generate_session_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      KLOG_ERROR(kLogTarget, kEntropyFailure);
      return platform::failure(std::string(kEntropyFailure));
    }
    filled += static_cast<std::size_t>(n);
  }
  return hex(bytes);
}

http::Response session_capacity_response(std::uint64_t retry_after_secs) {
  auto response = http::Response::text(503, "Service Unavailable");
  if (retry_after_secs > 0) response.set_header("retry-after", std::to_string(retry_after_secs));
  return response;
}

asio::awaitable<http::Response> sse_handler(McpServerState state, http::Request& request) {
  if (auto refusal = mcp_auth_failure(state, request)) co_return std::move(*refusal);

  auto [events_tx, events_rx] = platform::make_channel<std::string>(kSessionQueueCapacity);
  auto id = generate_session_id();
  if (!id) co_return http::Response::text(500, id.error());

  auto map = co_await state.sessions->write();
  if (map->size() >= state.max_sessions) {
    const std::size_t count = map->size();
    map = {};
    KLOG_DEBUG(kLogTarget, "MCP SSE session rejected — session map at capacity",
               {"session_count", count}, {"max_sessions", state.max_sessions});
    co_return session_capacity_response(state.app_state->retry_after_secs);
  }
  auto [entry, inserted] = map->try_emplace(*id, McpSession{std::move(events_tx)});
  if (!inserted) co_return http::Response(500);  // two equal 128-bit random ids
  KLOG_DEBUG(kLogTarget, "MCP SSE session established", {"session", *id});
  entry->second.sender.try_send("event: endpoint\ndata: " + std::string(kMessagePath) + *id +
                                "\n\n");

  // Started under the lock, so the session cannot be looked up before its
  // clean-up exists. The task gets a strand and log context of its own.
  auto [disconnect_tx, disconnect_rx] = platform::make_oneshot<StreamGone>();
  auto ex = co_await asio::this_coro::executor;
  platform::spawn_on(log::with_new_context(asio::make_strand(ex)),
                     clean_up_on_disconnect(*id, state.sessions, std::move(disconnect_rx)));
  map = {};

  http::Response response(200);
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.set_stream(std::make_unique<SessionStream>(
      std::move(events_rx), std::move(disconnect_tx), state.app_state->counters));
  co_return response;
}

asio::awaitable<http::Response> message_handler(McpServerState state, http::Request& request) {
  if (auto refusal = mcp_auth_failure(state, request)) co_return std::move(*refusal);

  const std::string session_id(request.path_param());
  std::optional<platform::Sender<std::string>> sender;
  {
    auto map = co_await state.sessions->read();
    if (auto it = map->find(session_id); it != map->end()) sender = it->second.sender;
  }
  if (!sender) {
    KLOG_DEBUG(kLogTarget, "MCP session not found", {"session", session_id});
    co_return http::Response::text(404, "Session not found");
  }

  auto body = co_await request.read_body(kMaxBodyBytes);
  if (!body) co_return body.error_response();

  // Parsing and the call itself run without any lock.
  std::optional<JsonRpcResponse> answer;
  std::string_view serialize_failure;
  if (!platform::utf8::is_valid(*body)) {
    answer = invalid_utf8_response();
    serialize_failure = "MCP response serialize failed (invalid UTF-8)";
  } else if (auto decoded = decode_request(*body); !decoded) {
    answer = parse_error_response(decoded.error());
    serialize_failure = "MCP response serialize failed (parse error)";
  } else {
    answer = co_await handle_mcp_request(state.context(), std::move(*decoded));
    serialize_failure = "MCP response serialize failed (success response)";
  }

  if (answer) {
    std::string event = "data: ";
    try {
      write_response(event, *answer);
    } catch (const std::exception& e) {
      KLOG_DEBUG(kLogTarget, serialize_failure, {"error", e.what()});
      event = "data: ";
    }
    event += "\n\n";
    // Waits while the queue is full: the client posting faster than it reads
    // is held back here. Once the stream has ended the event is dropped.
    co_await sender->send(std::move(event));
  }
  co_return http::Response(200);
}

}  // namespace kestrune::mcp_server
