/*
 * Turns a source index into a loopback address, deals a thread's connections over the source
 * addresses its senders use, and opens TCP connections. The SenderTurns constructor numbers one
 * group per address and puts each sender and connection in its address's group. main passes
 * deal_connections's result to SenderTurns as connection_sources, so every sender's address has a
 * connection in its group. open_connection binds to the given source before connecting, so a
 * connection keeps that address until it is closed.
 */
#include "loadgen/connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace kestrune::loadgen {

in_addr source_address(std::size_t i) noexcept {
  in_addr address{};
  address.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(i));
  return address;
}

std::vector<std::size_t> deal_connections(const std::vector<std::size_t>& sender_sources,
                                          std::size_t connections) {
  std::vector<std::size_t> sources, senders;  // each address in first-use order, its senders
  for (const std::size_t s : sender_sources) {
    const auto at = std::find(sources.begin(), sources.end(), s);
    if (at == sources.end()) {
      sources.push_back(s);
      senders.push_back(1);
    } else {
      ++senders[static_cast<std::size_t>(at - sources.begin())];
    }
  }
  // Every address needs a connection of its own, so too few connections is reported as an empty
  // result.
  if (connections < sources.size()) return {};
  std::vector<std::size_t> given(sources.size(), 1);
  // Each spare connection goes to the address with the most senders per connection, compared by
  // cross-multiplying instead of dividing; ties keep the earlier address. Example: senders {3, 1}
  // and 4 connections: given starts {1, 1}, and 1·1 > 3·1 and then 1·2 > 3·1 both fail, so given
  // ends {3, 1}.
  for (std::size_t left = connections - sources.size(); left > 0; --left) {
    std::size_t most = 0;  // the most senders per connection
    for (std::size_t g = 1; g < sources.size(); ++g) {
      if (senders[g] * given[most] > senders[most] * given[g]) most = g;
    }
    ++given[most];
  }
  std::vector<std::size_t> out;
  for (std::size_t g = 0; g < sources.size(); ++g) out.insert(out.end(), given[g], sources[g]);
  return out;
}

SenderTurns::SenderTurns(std::size_t senders, const std::vector<std::size_t>& sender_sources,
                         const std::vector<std::size_t>& connection_sources,
                         std::uint64_t per_sender)
    : posted_(senders, 0), remaining_(senders, per_sender), per_sender_(per_sender) {
  if (connection_sources.empty()) {
    groups_.resize(1);
    for (std::size_t k = 0; k < senders; ++k) groups_[0].senders.push_back(k);
  } else {
    std::map<std::size_t, std::size_t> group_of_source;
    for (const std::size_t s : connection_sources) {
      // try_emplace numbers an address the first time it is seen, so groups follow the
      // connections' first-use order and connection_group_[c] is the group of connection c.
      connection_group_.push_back(
          group_of_source.try_emplace(s, group_of_source.size()).first->second);
    }
    groups_.resize(group_of_source.size());
    // Every sender's address has a connection (deal_connections): at() holds.
    for (std::size_t k = 0; k < senders; ++k) {
      groups_[group_of_source.at(sender_sources[k])].senders.push_back(k);
    }
  }
  // Finishing is tracked only with a report limit; without one unfinished_ stays 0 and next()
  // never looks at the counts.
  if (per_sender != 0) {
    for (auto& g : groups_) g.unfinished = g.senders.size();
    unfinished_ = senders;
  }
}

int open_connection(const addrinfo* address, const std::optional<in_addr>& source) {
  for (const addrinfo* a = address; a != nullptr; a = a->ai_next) {
    // A source is an in_addr, so only IPv4 candidates can be bound to it.
    if (source && a->ai_family != AF_INET) continue;
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    if (source) {
      // The local port is then picked at connect(), per destination, so the
      // ports of one source address are not used up by bind() alone.
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = *source;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        continue;
      }
    }
    // connect() runs while the socket still blocks; it becomes non-blocking only after success,
    // and after the last failure errno is left for the caller.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace kestrune::loadgen
