// kestrune-loadgen: simulated pingrove traffic against a running collector,
// or repeated queries, over keep-alive connections; reports throughput, status
// counts and latency percentiles. One epoll loop per thread, one request in
// flight per connection, no pipelining: what a fleet of probes does.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loadgen/connections.hpp"
#include "loadgen/histogram.hpp"
#include "loadgen/http.hpp"
#include "loadgen/senders.hpp"

namespace {

using namespace kestrune::loadgen;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Printed whole by -h or --help.
constexpr std::string_view usage_text = R"(Usage: kestrune-loadgen [OPTIONS]

Posts simulated pingrove reports to POST /api/v1/collect (or, with --get,
queries a path repeatedly) and reports throughput, status counts and latency.

Target and credentials:
  --url URL             server, http://HOST:PORT (default http://127.0.0.1:3000)
  --user NAME:PASSWORD  HTTP Basic credentials (pingrove:SECRET to post)
Traffic:
  --clients N           client senders (default 25); tags PREFIX-client-000 ...
  --servers N           server senders (default 5); tags PREFIX-server-000 ...
  --tag-prefix TEXT     tag prefix (default probe)
  --get PATH            query mode: GET PATH instead of posting (repeatable;
                        the paths are used in turn)
  --interval DURATION   sender clock advance per report (default 10s)
  --restart-every N     mean reports between sender restarts (default 5000; 0 never)
  --legacy-every N      every Nth client sender omits the percentile gauges
                        (default 5; 0 none)
  --seed N              random seed (default 1)
Load:
  --connections N       keep-alive connections (default 32)
  --threads N           event-loop threads (default 1)
  --rate R              requests per second in total (default: flat out)
  --sources N           play N probe hosts: connect from N source addresses,
                        127.0.0.2 onwards (1 to 254), which the senders take in
                        turn (clients first, then servers), each sender always
                        from the same one, as a proxy that hashes on the client
                        address needs; with --get the connections take them in
                        turn. The server must be on 127.0.0.0/8, and each
                        thread needs a connection per address its senders use
                        (default: the system picks one address)
How long:
  --duration DURATION   run time, e.g. 30s, 500ms, 2m (default 10s without a count)
  --requests N          stop after N requests in total
  --per-sender N        every sender posts exactly N reports, then stops
  --warmup DURATION     leave the first part of the run out of the figures
  --timeout DURATION    a request unanswered this long is an error (default 30s)
Output:
  --json                the summary as one JSON object
  -h, --help            this text
)";

// Set by the SIGINT and SIGTERM handler and polled by every worker loop, which then stops issuing
// and drains what is in flight.
std::atomic<bool> interrupted{false};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "3000";
  std::string user;
  std::size_t clients = 25;
  std::size_t servers = 5;
  std::string tag_prefix = "probe";
  std::vector<std::string> gets;
  std::uint64_t interval_ms = 10'000;
  std::uint64_t restart_every = 5'000;
  std::uint64_t legacy_every = 5;
  std::uint64_t seed = 1;
  std::size_t connections = 32;
  std::size_t threads = 1;
  double rate = 0;
  std::size_t sources = 0;  // 0: no --sources, the system picks the address
  // Left unset with no --requests and no --per-sender, it becomes 10 s in parse_options.
  std::optional<nanoseconds> duration;
  // 0 means no total limit; per_sender likewise means no per-sender limit at 0.
  std::uint64_t requests = 0;
  std::uint64_t per_sender = 0;
  nanoseconds warmup{0};
  nanoseconds timeout = std::chrono::seconds(30);
  bool json = false;
};

// Usage errors exit with status 2, while failures in main return 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "kestrune-loadgen: %s\n(see --help)\n", message.c_str());
  std::exit(2);
}

// The whole text must be digits: "12x" and "-1" are both refused.
std::uint64_t parse_count(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    usage_error(std::string(option) + ": not a whole number: " + std::string(text));
  }
  return value;
}

// A number with an optional unit; e.g. "1.5m" is 1.5 × 60e9 = 90e9 ns. An unknown unit leaves
// scale at 0 and is reported like a bad number.
nanoseconds parse_duration(std::string_view option, std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view unit(end, text.data() + text.size() - end);
  double scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1e9;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  }
  if (ec != std::errc{} || scale == 0 || value < 0) {
    usage_error(std::string(option) + ": not a duration: " + std::string(text));
  }
  return nanoseconds(static_cast<std::int64_t>(value * scale));
}

// http://HOST:PORT with an optional trailing slash; HOST may be [IPv6].
void parse_url(std::string_view url, Options& options) {
  constexpr std::string_view scheme = "http://";
  // Only plain http is handled, and the scheme must be lower case.
  if (url.substr(0, scheme.size()) != scheme) usage_error("--url: only http:// URLs");
  url.remove_prefix(scheme.size());
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view host = url, port = "80";
  // A bracketed host is an IPv6 literal, whose colons must not be taken for the port separator.
  if (!url.empty() && url.front() == '[') {
    const auto close = url.find(']');
    if (close == std::string_view::npos) usage_error("--url: unclosed [");
    host = url.substr(1, close - 1);
    if (close + 1 < url.size()) {
      if (url[close + 1] != ':') usage_error("--url: expected :PORT after ]");
      port = url.substr(close + 2);
    }
  } else if (const auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  // Any '/' left means a path, which is not accepted.
  if (host.empty() || port.empty() || url.find('/') != std::string_view::npos) {
    usage_error("--url: expected http://HOST:PORT");
  }
  options.host = host;
  options.port = port;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    // Long options may be written --name=value; otherwise need() takes the value from the next
    // argument.
    if (const auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto need = [&]() -> std::string_view {
      if (has_value) return value;
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text.data(), stdout);
      std::exit(0);
    } else if (arg == "--url") {
      parse_url(need(), o);
    } else if (arg == "--user") {
      o.user = need();
      if (o.user.find(':') == std::string::npos) usage_error("--user: expected NAME:PASSWORD");
    } else if (arg == "--clients") {
      o.clients = parse_count(arg, need());
    } else if (arg == "--servers") {
      o.servers = parse_count(arg, need());
    } else if (arg == "--tag-prefix") {
      o.tag_prefix = need();
    } else if (arg == "--get") {
      o.gets.emplace_back(need());
      if (o.gets.back().empty() || o.gets.back().front() != '/') {
        usage_error("--get: the path must start with /");
      }
    } else if (arg == "--interval") {
      // Truncated to whole milliseconds, so "0.5ms" becomes 0 and is refused.
      o.interval_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(parse_duration(arg, need()))
              .count());
      if (o.interval_ms == 0) usage_error("--interval: at least 1ms");
    } else if (arg == "--restart-every") {
      o.restart_every = parse_count(arg, need());
    } else if (arg == "--legacy-every") {
      o.legacy_every = parse_count(arg, need());
    } else if (arg == "--seed") {
      o.seed = parse_count(arg, need());
    } else if (arg == "--connections") {
      o.connections = parse_count(arg, need());
    } else if (arg == "--threads") {
      o.threads = parse_count(arg, need());
    } else if (arg == "--rate") {
      const auto text = need();
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), o.rate);
      if (ec != std::errc{} || end != text.data() + text.size() || o.rate < 0) {
        usage_error("--rate: not a number: " + std::string(text));
      }
    } else if (arg == "--sources") {
      o.sources = parse_count(arg, need());
      if (o.sources == 0 || o.sources > max_sources) {
        usage_error("--sources: from 1 to " + std::to_string(max_sources));
      }
    } else if (arg == "--duration") {
      o.duration = parse_duration(arg, need());
    } else if (arg == "--requests") {
      o.requests = parse_count(arg, need());
    } else if (arg == "--per-sender") {
      o.per_sender = parse_count(arg, need());
    } else if (arg == "--warmup") {
      o.warmup = parse_duration(arg, need());
    } else if (arg == "--timeout") {
      o.timeout = parse_duration(arg, need());
    } else if (arg == "--json") {
      o.json = true;
    } else {
      usage_error("unknown option: " + std::string(arg));
    }
  }
  if (o.connections == 0) usage_error("--connections: at least 1");
  if (o.threads == 0) usage_error("--threads: at least 1");
  if (o.gets.empty() && o.clients + o.servers == 0) usage_error("no senders to simulate");
  if (!o.gets.empty() && o.per_sender != 0) usage_error("--per-sender posts; it has no --get form");
  // Without any stop condition the run lasts 10 s.
  if (!o.duration && o.requests == 0 && o.per_sender == 0) o.duration = std::chrono::seconds(10);
  // A thread needs a connection, and in collect mode senders of its own.
  o.threads = std::min(o.threads, o.connections);
  // Collect mode also caps threads at the sender count, so the k % threads dealing in main gives
  // every thread at least one sender.
  if (o.gets.empty()) o.threads = std::min(o.threads, o.clients + o.servers);
  return o;
}

// ---------------------------------------------------------------------------

struct Figures {
  LatencyHistogram latency;
  std::map<int, std::uint64_t> statuses;
  std::uint64_t completed = 0;
  std::uint64_t errors = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // The latest measured completion; it ends the window that throughput is computed over.
  Clock::time_point last_completion{};

  void merge(const Figures& other) {
    latency.merge(other.latency);
    for (const auto& [status, n] : other.statuses) statuses[status] += n;
    completed += other.completed;
    errors += other.errors;
    timeouts += other.timeouts;
    reconnects += other.reconnects;
    bytes_sent += other.bytes_sent;
    bytes_received += other.bytes_received;
    last_completion = std::max(last_completion, other.last_completion);
  }
};

// out holds the request being sent and written how much of it has gone; busy marks a request in
// flight and sent_at when it was started, for latency and timeouts.
struct Connection {
  int fd = -1;
  std::optional<in_addr> source;  // with --sources
  std::string out;
  std::size_t written = 0;
  bool busy = false;
  // Whether EPOLLOUT is currently registered for this connection.
  bool want_write = false;
  Clock::time_point sent_at{};
  ResponseParser parser;
};

struct Plan {
  Clock::time_point start;
  Clock::time_point measure_from;
  // Unset without --duration; the run then ends on its request or per-sender limits.
  std::optional<Clock::time_point> end;
};

// A thread's part of the run. With --sources, the source address of each
// sender and each connection; both empty without.
struct Share {
  std::vector<Sender> senders;
  std::vector<std::size_t> sender_sources;
  std::size_t connections = 0;
  std::vector<std::size_t> connection_sources;
  // Requests this thread may issue; 0 means unlimited.
  std::uint64_t budget = 0;
};

class Worker {
 public:
  // turns_ must be built before idle_, as their declaration order ensures, since idle_ gets one
  // free list per group; connections_ starts as share.connections default Connections whose
  // sources are filled in below.
  Worker(const Options& options, const addrinfo* address, const RequestHead& head, Share share,
         std::vector<std::string> gets, double rate)
      : options_(options),
        address_(address),
        head_(head),
        connections_(share.connections),
        senders_(std::move(share.senders)),
        // Queries have no senders: their connections form one group.
        turns_(senders_.size(), share.sender_sources,
               options.gets.empty() ? share.connection_sources : std::vector<std::size_t>{},
               options.per_sender),
        gets_(std::move(gets)),
        budget_(share.budget),
        idle_(turns_.groups()) {
    // Requests are spaced evenly: 250 per second gives a period of 4 ms.
    if (rate > 0) period_ = nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    // In query mode connections still get their addresses although turns_ puts them all in one
    // group.
    for (std::size_t i = 0; i < share.connection_sources.size(); ++i) {
      connections_[i].source = source_address(share.connection_sources[i]);
    }
  }

  // Opens every connection before the clock starts; false when one fails.
  bool connect() {
    // Stops at the first failure, leaving errno from open_connection for the caller's message.
    for (auto& c : connections_) {
      c.fd = open_connection(address_, c.source);
      if (c.fd < 0) return false;
    }
    return true;
  }

  void run(const Plan& plan) {
    // Every connection is registered and idle before the first issue().
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      watch(i, EPOLL_CTL_ADD);
      make_idle(i);
    }
    plan_ = plan;
    // With a rate, the first request is due at once.
    next_due_ = plan.start;
    std::array<epoll_event, 256> events;
    Clock::time_point last_timeout_check = plan.start;
    for (;;) {
      Clock::time_point now = Clock::now();
      // Once stopping, nothing new is issued, but requests in flight are awaited until they are
      // answered, fail or time out.
      if (!stopping_ &&
          (interrupted.load(std::memory_order_relaxed) || (plan.end && now >= *plan.end)))
        stopping_ = true;
      issue(now);
      // The loop ends only with nothing in flight, so late answers are still counted.
      if (in_flight_ == 0 && (stopping_ || !more_to_issue())) break;
      // Timeouts are scanned at most every 100 ms, which wait_ms never sleeps past.
      if (now - last_timeout_check >= std::chrono::milliseconds(100)) {
        expire(now);
        last_timeout_check = now;
      }
      const int n =
          ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms(now));
      for (int k = 0; k < n; ++k) {
        // watch() stores the connection index as the event's data.
        const auto i = static_cast<std::size_t>(events[k].data.u64);
        if (events[k].events & EPOLLOUT) write_more(i);
        if (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_from(i);
      }
    }
    for (auto& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
  }

  const Figures& figures() const noexcept { return figures_; }

 private:
  // False once the thread's budget is spent or, with --per-sender, every sender has finished.
  bool more_to_issue() const noexcept {
    if (budget_ != 0 && issued_ >= budget_) return false;
    if (options_.per_sender != 0 && turns_.unfinished() == 0) return false;
    return true;
  }

  void issue(Clock::time_point now) {
    // Issues as many requests as free connections, the rate and the limits allow in one pass.
    while (!stopping_ && idle_count_ != 0 && !starved_ && more_to_issue()) {
      if (period_.count() != 0 && now < next_due_) break;
      std::size_t group = 0;
      std::optional<std::size_t> sender;
      if (gets_.empty()) {
        // A group qualifies only while it has an idle connection.
        const auto turn = turns_.next([this](std::size_t g) { return !idle_[g].empty(); });
        // The free connections are of groups whose senders are done: wait
        // for a busy one to come back.
        if (!turn) {
          starved_ = true;
          break;
        }
        sender = turn->sender;
        group = turn->group;
      }
      // The most recently freed connection of the group is reused first.
      const std::size_t i = idle_[group].back();
      idle_[group].pop_back();
      --idle_count_;
      if (period_.count() != 0) {
        next_due_ += period_;
        // After a stall (this process descheduled, or every connection busy) the
        // schedule is kept by catching up, but never with more than a second.
        const auto floor = now - std::chrono::seconds(1);
        // Example: with a 4 ms period after a 3 s stall, next_due_ is raised to now minus 1 s, so
        // about 250 requests go out back to back.
        if (next_due_ < floor) next_due_ = floor;
      }
      start_request(i, now, sender);
    }
  }

  // How long epoll_wait may sleep: at most 100 ms, shorter to meet the next due request or the end
  // of the run.
  int wait_ms(Clock::time_point now) const {
    auto wait = nanoseconds(std::chrono::milliseconds(100));
    if (!stopping_) {
      // The due time matters only when a request could actually be issued then.
      if (period_.count() != 0 && idle_count_ != 0 && !starved_ && more_to_issue()) {
        wait = std::min(wait, std::max(nanoseconds(0), next_due_ - now));
      }
      if (plan_.end) wait = std::min(wait, std::max(nanoseconds(0), *plan_.end - now));
    }
    // Rounded up, so a wait shorter than a millisecond does not spin.
    return static_cast<int>((wait.count() + 999'999) / 1'000'000);
  }

  // Level-triggered: EPOLLIN is always wanted, EPOLLOUT only while a request is partly unsent.
  void watch(std::size_t i, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | (connections_[i].want_write ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, op, connections_[i].fd, &ev);
  }

  // Posts the next report of `sender`, or without one queries the next path.
  void start_request(std::size_t i, Clock::time_point now, std::optional<std::size_t> sender) {
    auto& c = connections_[i];
    if (sender) {
      // body_ is reused for every report.
      senders_[*sender].next_report(body_);
      write_post(c.out, head_, "/api/v1/collect", body_);
    } else {
      // Paths are taken in turn across all of this worker's connections.
      write_get(c.out, head_, gets_[next_get_++ % gets_.size()]);
    }
    ++issued_;
    ++in_flight_;
    c.busy = true;
    c.written = 0;
    c.sent_at = now;
    // The parser is reset before sending, so any answer is read from a fresh head.
    c.parser.reset();
    write_more(i);
  }

  void write_more(std::size_t i) {
    auto& c = connections_[i];
    while (c.written < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
        figures_.bytes_sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket buffer is full: EPOLLOUT is requested, and sending resumes from written when it
      // fires.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c.want_write) {
          c.want_write = true;
          watch(i, EPOLL_CTL_MOD);
        }
        return;
      }
      // send() returning 0 or any other error ends this request as a failure.
      fail(i);
      return;
    }
    // Dropping EPOLLOUT once everything is sent stops level-triggered epoll from waking for it
    // again.
    if (c.want_write) {
      c.want_write = false;
      watch(i, EPOLL_CTL_MOD);
    }
  }

  void read_from(std::size_t i) {
    // Reads until EAGAIN; c is looked up on every pass, and fd < 0 means a reopen failed.
    for (;;) {
      auto& c = connections_[i];
      if (c.fd < 0) return;
      const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        fail(i);
        return;
      }
      if (n == 0) {
        // The server closed: fine between requests, a failure during one
        // unless the body was delimited by the close.
        if (c.busy && c.parser.finish() == ResponseParser::State::Done) {
          // The connection is closed, so it is reopened rather than made idle.
          complete(i, /*reopen=*/true);
        } else if (c.busy) {
          fail(i);
        } else {
          reopen(i);
        }
        return;
      }
      figures_.bytes_received += static_cast<std::uint64_t>(n);
      // Bytes arriving while no request is out cannot be matched to one, so the connection is
      // renewed.
      if (!c.busy) {  // nothing was asked
        fail(i);
        return;
      }
      std::size_t used = 0;
      const auto state = c.parser.feed(buffer_.data(), static_cast<std::size_t>(n), used);
      // Without pipelining, bytes left after a complete response are a protocol failure.
      if (state == ResponseParser::State::Error ||
          (state == ResponseParser::State::Done && used != static_cast<std::size_t>(n))) {
        fail(i);
        return;
      }
      if (state == ResponseParser::State::Done) {
        // The connection is reopened when the server said it closes.
        complete(i, c.parser.closes());
        return;
      }
    }
  }

  void complete(std::size_t i, bool reopen_after) {
    auto& c = connections_[i];
    const auto now = Clock::now();
    // Only requests both sent and answered after the warmup are counted; earlier ones still free
    // their connection.
    if (now >= plan_.measure_from && c.sent_at >= plan_.measure_from) {
      figures_.latency.record(static_cast<std::uint64_t>((now - c.sent_at).count()));
      ++figures_.statuses[c.parser.status()];
      ++figures_.completed;
      figures_.last_completion = now;
    }
    c.busy = false;
    --in_flight_;
    if (reopen_after) {
      reopen(i);
    } else {
      make_idle(i);
    }
  }

  // A transport failure during a request: counted, and the connection renewed.
  void fail(std::size_t i) {
    // A connection with no request out is renewed without counting an error.
    auto& c = connections_[i];
    if (c.busy) {
      c.busy = false;
      --in_flight_;
      ++figures_.errors;
    }
    reopen(i);
  }

  void reopen(std::size_t i) {
    auto& c = connections_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.want_write = false;
    // std::erase returns how many entries it removed, 1 when the closed connection was idle and 0
    // otherwise, keeping idle_count_ exact.
    idle_count_ -= std::erase(idle_[turns_.group_of_connection(i)], i);
    // No reconnecting once the run is stopping.
    if (stopping_ || interrupted.load()) return;
    c.fd = open_connection(address_, c.source);
    if (c.fd < 0) {
      ++figures_.errors;  // this connection is gone for the rest of the run
      return;
    }
    ++figures_.reconnects;
    watch(i, EPOLL_CTL_ADD);
    make_idle(i);
  }

  // A newly free connection may belong to a group with senders left, so the starved state is
  // tested again.
  void make_idle(std::size_t i) {
    idle_[turns_.group_of_connection(i)].push_back(i);
    ++idle_count_;
    starved_ = false;
  }

  void expire(Clock::time_point now) {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      auto& c = connections_[i];
      // fail() closes the connection, so a late answer cannot be taken for the next request's.
      if (c.busy && now - c.sent_at > options_.timeout) {
        ++figures_.timeouts;
        fail(i);
      }
    }
  }

  // options_ and head_ are references: the caller's objects must outlive the worker.
  const Options& options_;
  const addrinfo* address_;
  const RequestHead& head_;
  std::vector<Connection> connections_;
  std::vector<Sender> senders_;
  SenderTurns turns_;
  std::vector<std::string> gets_;
  std::uint64_t budget_;
  nanoseconds period_{0};
  Clock::time_point next_due_{};
  Plan plan_{};
  int epoll_ = -1;
  bool stopping_ = false;
  std::uint64_t issued_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t next_get_ = 0;
  // Free connections by group (turns_), and how many in all.
  std::vector<std::vector<std::size_t>> idle_;
  std::size_t idle_count_ = 0;
  bool starved_ = false;  // none of them has a sender with reports left
  std::string body_;
  // 256 KiB of receive buffer inside the object; main allocates workers with make_unique.
  std::array<char, 256 * 1024> buffer_;
  Figures figures_;
};

// At least three digits, zero-padded: 7 gives "007", while 1234 stays "1234".
std::string three_digits(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%03zu", n);
  return text;
}

std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

void print_summary(const Options& o, const Figures& f, double seconds) {
  const bool collect = o.gets.empty();
  // A posted report succeeds with 202 and a query with 200; 503 is counted apart as busy and every
  // other status as other.
  const int ok = collect ? 202 : 200;
  std::uint64_t ok_count = 0, busy = 0, other = 0;
  for (const auto& [status, n] : f.statuses) {
    if (status == ok) {
      ok_count += n;
    } else if (status == 503) {
      busy += n;
    } else {
      other += n;
    }
  }
  // seconds is 0 when nothing was measured, and throughput then shows 0.
  const double rps = seconds > 0 ? static_cast<double>(f.completed) / seconds : 0;
  auto ms = [](std::uint64_t nanos) { return static_cast<double>(nanos) / 1e6; };
  const double p50 = ms(f.latency.percentile(0.50)), p90 = ms(f.latency.percentile(0.90)),
               p99 = ms(f.latency.percentile(0.99)), max = ms(f.latency.max());
  if (o.json) {
    std::printf("{\"mode\":\"%s\",\"connections\":%zu,\"threads\":%zu,\"rate\":%.1f,",
                collect ? "collect" : "get", o.connections, o.threads, o.rate);
    if (o.sources != 0) std::printf("\"sources\":%zu,", o.sources);
    std::printf("\"requests\":%llu,\"seconds\":%.4f,\"throughput\":%.1f,",
                static_cast<unsigned long long>(f.completed), seconds, rps);
    std::printf("\"status\":{\"%d\":%llu,\"503\":%llu,\"other\":%llu},\"statuses\":{", ok,
                static_cast<unsigned long long>(ok_count), static_cast<unsigned long long>(busy),
                static_cast<unsigned long long>(other));
    bool first = true;
    for (const auto& [status, n] : f.statuses) {
      std::printf("%s\"%d\":%llu", first ? "" : ",", status, static_cast<unsigned long long>(n));
      first = false;
    }
    std::printf("},\"errors\":%llu,\"timeouts\":%llu,\"reconnects\":%llu,",
                static_cast<unsigned long long>(f.errors),
                static_cast<unsigned long long>(f.timeouts),
                static_cast<unsigned long long>(f.reconnects));
    std::printf("\"latency_ms\":{\"p50\":%.4f,\"p90\":%.4f,\"p99\":%.4f,\"max\":%.4f},", p50, p90,
                p99, max);
    std::printf("\"bytes_sent\":%llu,\"bytes_received\":%llu,\"url\":\"http://%s:%s\"}\n",
                static_cast<unsigned long long>(f.bytes_sent),
                static_cast<unsigned long long>(f.bytes_received), json_escape(o.host).c_str(),
                json_escape(o.port).c_str());
    return;
  }
  if (collect) {
    std::printf("collect: %zu client and %zu server senders", o.clients, o.servers);
  } else {
    std::printf("get: %zu path%s", o.gets.size(), o.gets.size() == 1 ? "" : "s");
  }
  std::printf(", %zu connections", o.connections);
  if (o.sources != 0)
    std::printf(" from %zu source address%s", o.sources, o.sources == 1 ? "" : "es");
  std::printf(", %zu thread%s, ", o.threads, o.threads == 1 ? "" : "s");
  if (o.rate > 0) {
    std::printf("rate %.0f/s\n", o.rate);
  } else {
    std::printf("flat out\n");
  }
  std::printf("  requests    %llu in %.2f s: %.1f req/s\n",
              static_cast<unsigned long long>(f.completed), seconds, rps);
  std::printf("  status      %d: %llu   503: %llu   other: %llu", ok,
              static_cast<unsigned long long>(ok_count), static_cast<unsigned long long>(busy),
              static_cast<unsigned long long>(other));
  if (other != 0) {
    std::printf("  (");
    bool first = true;
    for (const auto& [status, n] : f.statuses) {
      if (status == ok || status == 503) continue;
      std::printf("%s%d: %llu", first ? "" : ", ", status, static_cast<unsigned long long>(n));
      first = false;
    }
    std::printf(")");
  }
  std::printf("\n  errors      %llu (timeouts %llu), reconnects %llu\n",
              static_cast<unsigned long long>(f.errors),
              static_cast<unsigned long long>(f.timeouts),
              static_cast<unsigned long long>(f.reconnects));
  std::printf("  latency     p50 %.3f ms   p90 %.3f ms   p99 %.3f ms   max %.3f ms\n", p50, p90,
              p99, max);
  std::printf("  transfer    sent %.1f MB, received %.1f MB\n",
              static_cast<double>(f.bytes_sent) / 1e6, static_cast<double>(f.bytes_received) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  // The resolved list stays alive through the run because workers keep the pointer to reconnect;
  // it is freed at the end.
  if (const int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &address); rc != 0) {
    std::fprintf(stderr, "kestrune-loadgen: cannot resolve %s: %s\n", o.host.c_str(),
                 gai_strerror(rc));
    return 1;
  }
  RequestHead head;
  head.host =
      o.host.find(':') != std::string::npos ? "[" + o.host + "]:" + o.port : o.host + ":" + o.port;
  // The Basic credentials are the base64 of NAME:PASSWORD exactly as given.
  if (!o.user.empty()) head.authorization = "Basic " + encode_base64(o.user);
  if (o.sources != 0) {
    // --sources binds to 127.0.0.x, so at least one resolved IPv4 address must have 127 as its top
    // byte.
    bool loopback = false;
    for (const addrinfo* a = address; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback || ntohl(in->sin_addr.s_addr) >> 24 == 127;
    }
    if (!loopback) usage_error("--sources: the server must be on 127.0.0.0/8");
  }

  // Senders, connections, rate and request budget are dealt out over the
  // threads; each thread owns its share, so nothing is shared while running.
  const std::size_t t_count = o.threads;
  std::vector<Share> shares(t_count);
  if (o.gets.empty()) {
    SenderOptions base;
    // Wall-clock time, not the steady clock, is the senders' starting time.
    base.start_nanos =
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    base.interval_ms = o.interval_ms;
    base.restart_every = o.restart_every;
    for (std::size_t k = 0; k < o.clients + o.servers; ++k) {
      const bool client = k < o.clients;
      const std::size_t n = client ? k : k - o.clients;
      SenderOptions so = base;
      // With --legacy-every 5, client numbers 4, 9, 14 and so on omit the percentile gauges;
      // servers always send them.
      so.percentiles = !(client && o.legacy_every != 0 && n % o.legacy_every == o.legacy_every - 1);
      // Senders go round robin over threads: with 3 threads, sender 4 lands on thread 1.
      Share& share = shares[k % t_count];
      share.senders.emplace_back(
          client ? SenderKind::Client : SenderKind::Server,
          o.tag_prefix + (client ? "-client-" : "-server-") + three_digits(n), so,
          o.seed * 0x100000001b3ULL + k);
      // source_of_sender is k % sources over the global index, so a sender's address does not
      // depend on the thread count.
      if (o.sources != 0) share.sender_sources.push_back(source_of_sender(k, o.sources));
    }
  }
  // With --sources a connection carries only the senders of its address: in
  // collect mode every thread needs one for each address its senders use, in
  // query mode the connections simply take the addresses in turn.
  auto deal = [&](std::size_t connections) {
    std::size_t first = 0;
    for (std::size_t t = 0; t < t_count; ++t) {
      Share& share = shares[t];
      // Connections are split as evenly as possible: 10 over 3 threads gives 4, 3 and 3.
      share.connections = connections / t_count + (t < connections % t_count ? 1 : 0);
      if (o.sources == 0) continue;
      if (o.gets.empty()) {
        share.connection_sources = deal_connections(share.sender_sources, share.connections);
        // Fails when a thread has fewer connections than distinct addresses among its senders.
        if (share.connection_sources.empty()) return false;
      } else {
        share.connection_sources.clear();
        for (std::size_t i = 0; i < share.connections; ++i) {
          // first carries the rotation across threads: with 3 sources and shares of 4 and 3,
          // thread 0 gets 0, 1, 2, 0 and thread 1 gets 1, 2, 0.
          share.connection_sources.push_back((first + i) % o.sources);
        }
      }
      first += share.connections;
    }
    return true;
  };
  if (!deal(o.connections)) {
    // Searches upward for the smallest connection count that deals successfully, to suggest it in
    // the message.
    std::size_t needed = o.connections + 1;
    while (!deal(needed)) ++needed;
    usage_error("--sources " + std::to_string(o.sources) + ": the senders of a thread need a " +
                "connection for each of their addresses; use at least --connections " +
                std::to_string(needed));
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t t = 0; t < t_count; ++t) {
    // The request budget is split like the connections; with fewer requests than threads, a thread
    // left with 0 gets no worker at all.
    shares[t].budget =
        o.requests == 0 ? 0 : o.requests / t_count + (t < o.requests % t_count ? 1 : 0);
    if (o.requests != 0 && shares[t].budget == 0) continue;
    workers.push_back(std::make_unique<Worker>(o, address, head, std::move(shares[t]), o.gets,
                                               o.rate / static_cast<double>(t_count)));
  }
  for (auto& w : workers) {
    // All connections open before the clock starts, and any failure ends the program with status
    // 1.
    if (!w->connect()) {
      std::fprintf(stderr, "kestrune-loadgen: cannot connect to %s:%s: %s\n", o.host.c_str(),
                   o.port.c_str(), std::strerror(errno));
      return 1;
    }
  }

  struct sigaction action {};
  // The handler only sets the flag; each worker sees it after at most one 100 ms wait.
  action.sa_handler = [](int) { interrupted.store(true); };
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  Plan plan;
  plan.start = Clock::now();
  // Completions before this point are left out of the figures.
  plan.measure_from = plan.start + o.warmup;
  if (o.duration) plan.end = plan.start + *o.duration;
  std::vector<std::thread> threads;
  // Each worker runs on its own thread; plan is only read while they run.
  for (auto& w : workers) threads.emplace_back([&w, &plan] { w->run(plan); });
  for (auto& t : threads) t.join();

  Figures total;
  for (auto& w : workers) total.merge(w->figures());
  // With no measured completion the window is empty, so seconds is 0.
  const Clock::time_point window_end =
      total.completed == 0 ? plan.measure_from : total.last_completion;
  const double seconds = std::chrono::duration<double>(window_end - plan.measure_from).count();
  print_summary(o, total, seconds);
  ::freeaddrinfo(address);
  return 0;
}
