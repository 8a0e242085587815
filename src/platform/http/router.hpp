#pragma once

// Routing by exact path and method. A pattern is either an exact path
// ("/api/v1/tags") or a prefix ending in one parameter segment
// ("/mcp/message/{session_id}"), which matches exactly one non-empty segment.
// Exact paths win over parameter routes. GET routes also answer HEAD (the
// connection leaves the body out). An unknown path goes to the fallback (404,
// empty body, unless replaced); a known path with another method gets 405 with
// an empty body.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace kestrune::platform::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern or a route given twice.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler handler) {
    return route("GET", pattern, std::move(handler));
  }
  Router& post(std::string_view pattern, Handler handler) {
    return route("POST", pattern, std::move(handler));
  }
  Router& put(std::string_view pattern, Handler handler) {
    return route("PUT", pattern, std::move(handler));
  }
  Router& del(std::string_view pattern, Handler handler) {
    return route("DELETE", pattern, std::move(handler));
  }
  // Replaces the 404 answer for unknown paths.
  Router& fallback(Handler handler);

  // Every route pattern of the table, each once.
  std::vector<std::string> patterns() const;

  // One handler for the whole table, to be wrapped by layers. Later changes to
  // the router do not affect handlers already made.
  Handler handler() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace kestrune::platform::http
