/*
 * Keeps a table of exact paths and one-parameter routes, and dispatches a request by its path and
 * then its method. The exact paths sit in a map with a transparent comparator, so a path can be
 * looked up as a string_view. The parameter routes are tried in the order they were first
 * registered. route() checks each pattern and files its handler in the table. handler() hands a
 * snapshot of the table to the code that serves requests.
 */
#include "platform/http/router.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/pct_string_view.hpp>

#include "platform/ready.hpp"

namespace kestrune::platform::http {

namespace {

using HandlerPtr = std::shared_ptr<const Handler>;

// Methods are kept in a small vector and matched by exact, case-sensitive comparison. Handlers are
// held through shared pointers to const, so copying the table shares them instead of copying them.
struct Endpoint {
  std::vector<std::pair<std::string, HandlerPtr>> methods;

  const Handler* find(std::string_view method) const noexcept {
    for (const auto& [name, handler] : methods) {
      if (name == method) return handler.get();
    }
    return nullptr;
  }
  // A method given twice on one endpoint throws; `pattern` is used only in the error message.
  void add(std::string_view method, Handler handler, std::string_view pattern) {
    if (find(method) != nullptr) {
      throw std::invalid_argument("route defined twice: " + std::string(method) + " " +
                                  std::string(pattern));
    }
    methods.emplace_back(std::string(method), std::make_shared<const Handler>(std::move(handler)));
  }
};

struct ParamRoute {
  std::string prefix;  // ends with '/'
  std::string name;
  Endpoint endpoint;
};

boost::asio::awaitable<Response> not_found(Request&) {
  co_return Response(404);
}

}  // namespace

struct Router::Table {
  std::map<std::string, Endpoint, std::less<>> exact;
  std::vector<ParamRoute> params;
  HandlerPtr fallback = std::make_shared<const Handler>(not_found);

  // For example, prefix "/mcp/message/" with path "/mcp/message/a%20b" yields the segment "a%20b",
  // stored decoded as "a b". The path "/mcp/message/" (empty segment), "/mcp/message/a/b" (a
  // slash) and "/mcp/message/%zz" (bad encoding) are each skipped. The parameter is set on the
  // request before its method is checked.
  const Endpoint* match(Request& req) const {
    std::string_view path = req.path();
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& route : params) {
      if (!path.starts_with(route.prefix)) continue;
      std::string_view segment = path.substr(route.prefix.size());
      if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
      auto encoded = boost::urls::make_pct_string_view(segment);
      if (!encoded) continue;
      req.set_path_param(route.name, encoded->decode());
      return &route.endpoint;
    }
    return nullptr;
  }

  boost::asio::awaitable<Response> dispatch(Request& req) const {
    const Endpoint* endpoint = match(req);
    // The handler's awaitable is returned as is rather than awaited, so dispatch is not itself a
    // coroutine.
    if (endpoint == nullptr) return (*fallback)(req);
    const Handler* handler = endpoint->find(req.method());
    if (handler == nullptr && req.method() == "HEAD") handler = endpoint->find("GET");
    if (handler == nullptr) return platform::ready(Response(405));
    return (*handler)(req);
  }
};

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  // For "/mcp/message/{session_id}", the prefix is "/mcp/message/" and the name is "session_id}".
  // The prefix cannot be empty because the pattern starts with '/'. "/a{x}", "/a/{}" and
  // "/a/{x}/b" are all rejected.
  auto open = pattern.find('{');
  if (open == std::string_view::npos) {
    if (pattern.find('}') != std::string_view::npos) {
      throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
    }
    auto it = table_->exact.find(pattern);
    if (it == table_->exact.end())
      it = table_->exact.emplace(std::string(pattern), Endpoint{}).first;
    it->second.add(method, std::move(handler), pattern);
    return *this;
  }
  std::string_view prefix = pattern.substr(0, open);
  std::string_view name = pattern.substr(open + 1);
  if (prefix.back() != '/' || name.size() < 2 || name.back() != '}' ||
      name.substr(0, name.size() - 1).find_first_of("{}/") != std::string_view::npos) {
    throw std::invalid_argument("a route parameter must be the whole last segment: " +
                                std::string(pattern));
  }
  name.remove_suffix(1);
  // Patterns that share a prefix share one parameter route, so they must use the same parameter
  // name.
  for (auto& route : table_->params) {
    if (route.prefix == prefix) {
      if (route.name != name) {
        throw std::invalid_argument("conflicting parameter names under " + std::string(prefix));
      }
      route.endpoint.add(method, std::move(handler), pattern);
      return *this;
    }
  }
  ParamRoute route{std::string(prefix), std::string(name), {}};
  route.endpoint.add(method, std::move(handler), pattern);
  table_->params.push_back(std::move(route));
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::make_shared<const Handler>(std::move(handler));
  return *this;
}

// Exact paths come out in the map's sorted order, followed by the parameter routes in the order
// they were registered.
std::vector<std::string> Router::patterns() const {
  std::vector<std::string> patterns;
  for (const auto& [path, endpoint] : table_->exact) patterns.push_back(path);
  for (const auto& route : table_->params)
    patterns.push_back(route.prefix + "{" + route.name + "}");
  return patterns;
}

// The table is copied into shared ownership, so the returned handler keeps its own table alive and
// does not see later changes to this one.
Handler Router::handler() const {
  auto table = std::make_shared<const Table>(*table_);
  return [table](Request& req) { return table->dispatch(req); };
}

}  // namespace kestrune::platform::http
