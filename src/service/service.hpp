#pragma once

// KestruneService: the one place where caller arguments become storage
// requests and storage replies become outcomes. The HTTP endpoints and the MCP
// tools both call it; neither talks to a dispatcher. It knows nothing of HTTP
// or JSON documents (service/documents.hpp renders its outcomes).
//
// Every operation checks its arguments in a fixed order and stops at the first
// failure with an error text that callers return verbatim; nothing reaches the
// storage then. Storage refusals are outcomes, never errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"
#include "service/outcomes.hpp"
#include "storage/actor.hpp"

namespace kestrune {
struct AppState;
}  // namespace kestrune

namespace kestrune::service {

// Every DEBUG line of the service goes to this target.
inline constexpr std::string_view log_target = "kestrune::service";

// A stateless view over the shared state, made per call. The state (and so
// the view's dispatchers) must outlive every operation's awaitable; a view
// made in the awaiting expression, or a local of the awaiting coroutine, does.
class KestruneService {
 public:
  explicit KestruneService(const AppState& state) noexcept : state_(&state) {}

  // Checks: limit (0, then above the maximum), then type.
  boost::asio::awaitable<platform::Result<QueryResult>> get_latest(std::string type,
                                                                   std::string tag,
                                                                   std::size_t limit) const;
  boost::asio::awaitable<platform::Result<QueryResult>> get_oldest(std::string type,
                                                                   std::string tag,
                                                                   std::size_t limit) const;
  // Checks: type.
  boost::asio::awaitable<platform::Result<QueryResult>> dump_tag(std::string type,
                                                                 std::string tag) const;
  // Checks: limit, then type. OutOfRange when nothing lies at the anchor.
  boost::asio::awaitable<platform::Result<QueryResult>> get_sequence(
      std::string type, std::string tag, std::uint64_t seq, std::size_t limit,
      storage::QueryDirection direction) const;
  // Checks: from, to, window order, limit, direction, event, type. EmptyWindow
  // when the window matches nothing in a buffer that holds records.
  boost::asio::awaitable<platform::Result<QueryResult>> get_range(
      std::string type, std::string tag, std::optional<std::string> from,
      std::optional<std::string> to, std::optional<std::string> limit,
      std::optional<std::string> direction, std::optional<std::string> event) const;
  // Checks: type, field, from, to, window order, min_delta, limit, direction.
  boost::asio::awaitable<platform::Result<ChangesResult>> get_changes(
      std::string type, std::string tag, std::string field, std::optional<std::string> min_delta,
      std::optional<std::string> from, std::optional<std::string> to,
      std::optional<std::string> limit, std::optional<std::string> direction) const;
  // Checks: type.
  boost::asio::awaitable<platform::Result<StatusResult>> get_status(std::string type,
                                                                    std::string tag) const;
  boost::asio::awaitable<platform::Result<TagsResult>> list_tags(std::string type) const;
  // Checks: from, to, window order, points, type.
  boost::asio::awaitable<platform::Result<SeriesResult>> get_series(
      std::string type, std::string tag, std::optional<std::string> from,
      std::optional<std::string> to, std::optional<std::string> points) const;
  // Checks: window, type. Asks every tag's actor in turn; a tag that went
  // away meanwhile is left out.
  boost::asio::awaitable<platform::Result<OverviewResult>> get_overview(
      std::string type, std::optional<std::string> window) const;
  // Parses and validates the payload, then stores it under its tag with the
  // dispatcher of its record type. The payload is read before this returns;
  // what is stored is copied out of it.
  boost::asio::awaitable<platform::Result<CollectResult>> collect(std::string_view payload) const;

  // Counts a collect whose outcome stored nothing, by reason.
  void count_collect(const platform::Result<CollectResult>& result) const;

 private:
  const AppState* state_;
};

}  // namespace kestrune::service
