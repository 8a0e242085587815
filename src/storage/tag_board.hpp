#pragma once

// What a reader may know of the tags without asking their actors: each
// actor publishes its newest record and its counts after every insert, and
// the dispatcher lists the tags it holds. A metrics scrape reads the board and
// never queues behind ingest on the actors' command channels.
//
// Publishing is one uncontended lock and a copy of one record per insert;
// a read locks each tag for as long as a copy takes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models.hpp"

namespace kestrune::storage {

// One tag's published state.
template <StatsRecord T>
class PublishedTag {
 public:
  struct View {
    std::optional<T> newest;                              // absent before the first insert
    std::uint64_t records = 0;                            // in the buffer now
    std::uint64_t inserts = 0;                            // since the buffer was created
    std::uint64_t bytes = 0;                              // that the stored records take
    std::chrono::steady_clock::time_point last_insert{};  // by the collector's clock
  };

  // After every insert, from the tag's actor, with the time of the insert
  // it took already (a reader turns it into wall time when it reads).
  void publish(const T& newest, std::uint64_t records, std::uint64_t inserts, std::uint64_t bytes,
               std::chrono::steady_clock::time_point inserted_at) {
    std::lock_guard lock(mutex_);
    view_.newest = newest;
    view_.records = records;
    view_.inserts = inserts;
    view_.bytes = bytes;
    view_.last_insert = inserted_at;
  }

  View read() const {
    std::lock_guard lock(mutex_);
    return view_;
  }

 private:
  mutable std::mutex mutex_;
  View view_;
};

// The tags of one record type.
template <StatsRecord T>
class TagBoard {
 public:
  using Entry = std::pair<std::string, typename PublishedTag<T>::View>;

  TagBoard(std::size_t tag_limit, std::size_t buffer_length)
      : tag_limit_(tag_limit), buffer_length_(buffer_length) {}

  // A new actor's place, from the dispatcher.
  std::shared_ptr<PublishedTag<T>> add(const std::string& tag) {
    auto published = std::make_shared<PublishedTag<T>>();
    {
      std::lock_guard lock(mutex_);
      tags_[tag] = published;
    }
    created_.fetch_add(1, std::memory_order_relaxed);
    return published;
  }

  // The tag is gone from the dispatcher: `evicted` when it went idle.
  void remove(const std::string& tag, bool evicted) {
    {
      std::lock_guard lock(mutex_);
      tags_.erase(tag);
    }
    if (evicted) evicted_.fetch_add(1, std::memory_order_relaxed);
  }

  // Every tag with what it published, in tag order.
  std::vector<Entry> read() const {
    std::vector<std::pair<std::string, std::shared_ptr<PublishedTag<T>>>> tags;
    {
      std::lock_guard lock(mutex_);
      tags.assign(tags_.begin(), tags_.end());
    }
    std::vector<Entry> entries;
    entries.reserve(tags.size());
    for (auto& [tag, published] : tags) entries.emplace_back(std::move(tag), published->read());
    return entries;
  }

  std::uint64_t created_total() const { return created_.load(std::memory_order_relaxed); }
  std::uint64_t evicted_total() const { return evicted_.load(std::memory_order_relaxed); }
  std::size_t tag_limit() const { return tag_limit_; }
  std::size_t buffer_length() const { return buffer_length_; }

 private:
  const std::size_t tag_limit_;
  const std::size_t buffer_length_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PublishedTag<T>>, std::less<>> tags_;
  std::atomic<std::uint64_t> created_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace kestrune::storage
