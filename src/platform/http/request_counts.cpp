/*
 * Counts answers per route, method and status. The constructor sorts the route patterns into exact
 * paths and prefixes of patterns with a parameter, appends "other", and allocates one Cell of
 * status slots per route and method. route_of maps a path to a route index. count finds or claims
 * a slot for the status with atomics and spills statuses beyond a cell's slots into a map under a
 * mutex. visit reads the slots first and then the map.
 */
#include "platform/http/request_counts.hpp"

namespace kestrune::platform::http {

namespace {

constexpr std::string_view kOtherRoute = "other";
constexpr std::string_view kMethodNames[] = {"GET", "HEAD", "POST", "DELETE", "other"};

}  // namespace

RequestCounts::RequestCounts(std::string listener, std::vector<std::string> routes)
    : listener_(std::move(listener)), routes_(std::move(routes)) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const std::string& pattern = routes_[i];
    // Only the text before the first '{' becomes the prefix: "/items/{id}" gives "/items/".
    const auto open = pattern.find('{');
    if (open == std::string::npos) {
      exact_.emplace(pattern, i);
    } else {
      prefixes_.emplace_back(pattern.substr(0, open), i);
    }
  }
  // "other" is appended after the indexes are built, so its index is always routes_.size() - 1.
  routes_.emplace_back(kOtherRoute);
  cells_ = std::make_unique<Cell[]>(routes_.size() * kMethods);
}

std::size_t RequestCounts::route_of(std::string_view path) const {
  // An exact pattern wins over a prefix, so "/items/new" beats "/items/{id}".
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  for (const auto& [prefix, index] : prefixes_) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view segment = path.substr(prefix.size());
    // The rest must be one non-empty segment: "/items/7" matches, while "/items/" and "/items/7/x"
    // do not.
    if (!segment.empty() && segment.find('/') == std::string_view::npos) return index;
  }
  return routes_.size() - 1;
}

std::size_t RequestCounts::method_index(std::string_view method) noexcept {
  // The last name, "other", is never compared; it is the fallback.
  for (std::size_t i = 0; i + 1 < kMethods; ++i) {
    if (method == kMethodNames[i]) return i;
  }
  return kMethods - 1;
}

std::string_view RequestCounts::method_label(std::string_view method) noexcept {
  return kMethodNames[method_index(method)];
}

void RequestCounts::count(std::size_t route, std::string_view method, int status) noexcept {
  // An out-of-range route index is counted as "other".
  if (route >= routes_.size()) route = routes_.size() - 1;
  const std::size_t method_at = method_index(method);
  const auto code = static_cast<std::uint32_t>(status);
  Cell& cell = cells_[route * kMethods + method_at];
  for (Slot& slot : cell.slots) {
    std::uint32_t seen = slot.status.load(std::memory_order_acquire);
    // A free slot is claimed by compare-and-swap. If another thread won it, seen receives that
    // thread's status, and the count still lands here when the statuses are equal.
    if (seen == 0 && slot.status.compare_exchange_strong(seen, code, std::memory_order_acq_rel)) {
      seen = code;
    }
    if (seen == code) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Only reached when all kSlots slots hold other statuses.
  try {
    std::lock_guard lock(overflow_mutex_);
    ++overflow_[{route, method_at, status}];
  } catch (...) {
    // Out of memory for a rare status: the count is lost, the request is not.
  }
}

void RequestCounts::visit(const std::function<void(std::string_view, std::string_view, int,
                                                   std::uint64_t)>& visitor) const {
  for (std::size_t route = 0; route < routes_.size(); ++route) {
    for (std::size_t method = 0; method < kMethods; ++method) {
      for (const Slot& slot : cells_[route * kMethods + method].slots) {
        const std::uint32_t status = slot.status.load(std::memory_order_acquire);
        const std::uint64_t count = slot.count.load(std::memory_order_relaxed);
        // A slot whose status was just claimed but whose count is not yet incremented is skipped.
        if (status != 0 && count != 0) {
          visitor(routes_[route], kMethodNames[method], static_cast<int>(status), count);
        }
      }
    }
  }
  std::lock_guard lock(overflow_mutex_);
  for (const auto& [key, count] : overflow_) {
    const auto& [route, method, status] = key;
    visitor(routes_[route], kMethodNames[method], status, count);
  }
}

}  // namespace kestrune::platform::http
