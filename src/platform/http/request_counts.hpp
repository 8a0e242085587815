#pragma once

// Requests a listener has answered, by route, method and status, for a
// metrics exposition. Counting is a few atomic operations and never waits for
// a reader; reading walks what was counted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestrune::platform::http {

class RequestCounts {
 public:
  // `routes` are the listener's route patterns; paths that match none count
  // as the route "other".
  RequestCounts(std::string listener, std::vector<std::string> routes);
  RequestCounts(const RequestCounts&) = delete;
  RequestCounts& operator=(const RequestCounts&) = delete;

  const std::string& listener() const noexcept { return listener_; }

  // The route a path belongs to: a pattern's index, or that of "other".
  std::size_t route_of(std::string_view path) const;

  void count(std::size_t route, std::string_view method, int status) noexcept;

  // Every (route, method, status) counted so far, with its count.
  void visit(const std::function<void(std::string_view route, std::string_view method, int status,
                                      std::uint64_t count)>& visitor) const;

  // The method label: the common methods by name, any other as "other".
  static std::string_view method_label(std::string_view method) noexcept;

 private:
  static constexpr std::size_t kMethods = 5;  // GET, HEAD, POST, DELETE, other
  static constexpr std::size_t kSlots = 8;    // statuses kept lock-free per route and method

  struct Slot {
    std::atomic<std::uint32_t> status{0};  // 0: free
    std::atomic<std::uint64_t> count{0};
  };
  struct Cell {
    Slot slots[kSlots];
  };

  static std::size_t method_index(std::string_view method) noexcept;

  std::string listener_;
  std::vector<std::string> routes_;  // the patterns, then "other"
  // Exact patterns, and the prefixes of patterns whose last segment is a
  // parameter, with their route indexes.
  std::map<std::string, std::size_t, std::less<>> exact_;
  std::vector<std::pair<std::string, std::size_t>> prefixes_;
  std::unique_ptr<Cell[]> cells_;  // routes_.size() * kMethods

  // A cell that has seen more than kSlots statuses counts the rest here.
  mutable std::mutex overflow_mutex_;
  std::map<std::tuple<std::size_t, std::size_t, int>, std::uint64_t> overflow_;
};

}  // namespace kestrune::platform::http
