#pragma once

// How the simulated senders reach the server: which sender posts on which
// connection, and, with --sources, the loopback source address each
// connection is bound to. A sender always uses the same source address, so a
// proxy that hashes on the client address keeps each tag on one shard, and one
// machine can play many probe hosts.

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::loadgen {

// Source addresses 127.0.0.2 ... 127.0.0.255.
constexpr std::size_t max_sources = 254;

// Source address i (from 0) of the range: 127.0.0.(2 + i).
in_addr source_address(std::size_t i) noexcept;

// The source address (index) of sender k, counting clients first and then
// servers, with n addresses: the same for every run and every thread count.
constexpr std::size_t source_of_sender(std::size_t k, std::size_t n) noexcept {
  return k % n;
}

// Deals a thread's connections over the source addresses its senders use
// (`sender_sources`: the address of each sender): every address gets one,
// the rest go where the fewest connections serve each sender. Returns the
// address of each connection; empty when there are fewer connections than
// addresses.
std::vector<std::size_t> deal_connections(const std::vector<std::size_t>& sender_sources,
                                          std::size_t connections);

// Whose report goes next, and on which connection. Without source addresses
// all of a thread's senders take turns in one fixed order on any connection.
// With them, senders and connections form groups, one per source address, and
// a sender posts only on a connection of its group: the senders of a group
// take turns, and of the groups with a connection free the one whose sender
// next in turn has posted least goes first, so that no sender falls behind
// while its group has connections to spare. With `per_sender` != 0 each
// sender posts that many reports and no more.
class SenderTurns {
 public:
  // `sender_sources` and `connection_sources`: the source address of each
  // sender and each connection, both empty for one group of everything.
  SenderTurns(std::size_t senders, const std::vector<std::size_t>& sender_sources,
              const std::vector<std::size_t>& connection_sources, std::uint64_t per_sender);

  std::size_t groups() const noexcept { return groups_.size(); }
  std::size_t group_of_connection(std::size_t c) const noexcept {
    return connection_group_.empty() ? 0 : connection_group_[c];
  }

  struct Turn {
    std::size_t sender;
    std::size_t group;  // take a connection of this group
  };
  // The next report's sender, from the groups for which `free(group)` says a
  // connection is free; none when none of them has a sender with reports left.
  template <class Free>
  std::optional<Turn> next(Free&& free) {
    Group* best = nullptr;
    std::size_t best_group = 0;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      Group& g = groups_[i];
      if (g.senders.empty() || (per_sender_ != 0 && g.unfinished == 0) || !free(i)) continue;
      while (per_sender_ != 0 && remaining_[g.senders[g.turn % g.senders.size()]] == 0) ++g.turn;
      if (best == nullptr || posted_[in_turn(g)] < posted_[in_turn(*best)]) {
        best = &g;
        best_group = i;
      }
    }
    if (best == nullptr) return std::nullopt;
    const std::size_t k = in_turn(*best);
    ++best->turn;
    ++posted_[k];
    if (per_sender_ != 0 && --remaining_[k] == 0) {
      --best->unfinished;
      --unfinished_;
    }
    return Turn{k, best_group};
  }

  // Senders with reports still to post (with `per_sender`; 0 without).
  std::size_t unfinished() const noexcept { return unfinished_; }

 private:
  struct Group {
    std::vector<std::size_t> senders;
    std::size_t turn = 0;
    std::size_t unfinished = 0;  // with per_sender
  };
  static std::size_t in_turn(const Group& g) noexcept {
    return g.senders[g.turn % g.senders.size()];
  }

  std::vector<Group> groups_;
  std::vector<std::size_t> connection_group_;  // empty: all in group 0
  std::vector<std::uint64_t> posted_;          // reports per sender
  std::vector<std::uint64_t> remaining_;       // reports left per sender, with per_sender
  std::uint64_t per_sender_;
  std::size_t unfinished_ = 0;
};

// A TCP connection to the first of `address` that accepts one, bound to
// `source` first when given (then only IPv4 addresses are tried); TCP_NODELAY
// and non-blocking once connected. -1 when none connects, with errno set.
int open_connection(const addrinfo* address, const std::optional<in_addr>& source);

}  // namespace kestrune::loadgen
