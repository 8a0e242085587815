/*
 * Builds the /metrics text in two steps: take_snapshot copies every source into a Snapshot in one
 * pass (tag boards, each listener's request counts, the service counters, /proc figures, build
 * identity), and write_exposition turns that fixed snapshot into families through a MetricWriter.
 * The per-tag record families come first, over the tags live_tags keeps, then per-tag storage,
 * storage totals, HTTP and MCP counters, process figures and build info. Each helper writes whole
 * families, a header followed by all its samples, because the writer names each sample after the
 * family started last. Absent sources show as empty tag lists, zero counters or, for process
 * figures, missing families.
 */
#include "ops/exposition.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "build_info.hpp"
#include "ops/metrics_text.hpp"
#include "platform/http/request_counts.hpp"

namespace kestrune::ops {

namespace {

constexpr double kNanosecondsPerSecond = 1e9;

template <StatsRecord T>
using Entry = typename storage::TagBoard<T>::Entry;

template <StatsRecord T>
KindSnapshot<T> snapshot_of(const std::shared_ptr<const storage::TagBoard<T>>& board) {
  KindSnapshot<T> kind;
  // A null board yields the default snapshot, with no tags and every limit and total zero, which
  // the families then show as empty or zero.
  if (!board) return kind;
  kind.tags = board->read();
  kind.tag_limit = board->tag_limit();
  kind.buffer_length = board->buffer_length();
  kind.created_total = board->created_total();
  kind.evicted_total = board->evicted_total();
  return kind;
}

// A gauge in nanoseconds, in seconds; 0 means "no data".
double seconds_or_nan(std::uint64_t nanoseconds) {
  // A stored zero means no round trips were measured, so it shows as NaN rather than a false 0 s;
  // 1,500,000 ns, for example, gives 0.0015.
  if (nanoseconds == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(nanoseconds) / kNanosecondsPerSecond;
}

// Whole seconds and the fraction apart, so that the sum is the double
// nearest to the exact time.
double unix_seconds(std::int64_t nanoseconds) {
  constexpr std::int64_t per_second = 1'000'000'000;
  std::int64_t seconds = nanoseconds / per_second;
  std::int64_t rest = nanoseconds % per_second;
  // Division truncates toward zero, so a negative time gets a negative remainder; borrowing one
  // second keeps rest in [0, 1e9). For -1,500,000,000 ns the steps are seconds -1 and rest
  // -500,000,000, then -2 and 500,000,000, giving -2 + 0.5 = -1.5.
  if (rest < 0) {
    --seconds;
    rest += per_second;
  }
  return static_cast<double>(seconds) + static_cast<double>(rest) / kNanosecondsPerSecond;
}

// The tags that show in the per-tag families: those with a record whose last
// report is recent enough.
template <StatsRecord T>
std::vector<const Entry<T>*> live_tags(const KindSnapshot<T>& kind, const Snapshot& snapshot) {
  std::vector<const Entry<T>*> live;
  for (const auto& entry : kind.tags) {
    const auto& view = entry.second;
    // A tag with no stored record has nothing to sample, so it is left out of the per-tag
    // families, though it still counts in kestrune_tags.
    if (!view.newest) continue;
    // A zero or negative stale_after turns the age check off. Otherwise a tag stored more than
    // stale_after ago by the steady clock is dropped: with 300 s, a tag stored 301 s before the
    // snapshot is skipped.
    if (snapshot.stale_after > std::chrono::steady_clock::duration::zero() &&
        snapshot.now - view.last_insert > snapshot.stale_after) {
      continue;
    }
    // These are pointers into kind.tags, so the result is usable only while that snapshot lives
    // unchanged.
    live.push_back(&entry);
  }
  return live;
}

// One family with a sample per live tag; `value` maps a tag's newest record
// to its sample.
template <StatsRecord T, class Value>
void tag_family(MetricWriter& writer, const std::vector<const Entry<T>*>& live,
                std::string_view name, MetricType type, std::string_view help, Value value) {
  // The header is written even when live is empty, so a family with no live tags still shows its
  // HELP and TYPE lines.
  writer.family(name, type, help);
  for (const Entry<T>* entry : live)
    writer.sample({{"tag", entry->first}}, value(*entry->second.newest));
}

// The families every record type has: when the sender last reported, when it
// started, whether its last report was its final one.
template <StatsRecord T>
void sender_families(MetricWriter& writer, const std::vector<const Entry<T>*>& live,
                     std::string_view prefix) {
  // The prefix is copied into a string so that each family name can be built by concatenation.
  const std::string kind(prefix);
  tag_family<T>(writer, live, kind + "_last_report_timestamp_seconds", MetricType::Gauge,
                "Sender's time of its newest stored report, in Unix seconds.",
                [](const T& r) { return unix_seconds(r.timestamp); });
  tag_family<T>(writer, live, kind + "_start_time_seconds", MetricType::Gauge,
                "Sender's start, its newest report's time less its uptime, in Unix seconds.",
                [](const T& r) {
                  // Start time is report time less uptime: a report at Unix 1000 s with uptime_ms
                  // 250000 gives 1000 - 250 = 750 s.
                  return unix_seconds(r.timestamp) - static_cast<double>(r.uptime_ms) / 1e3;
                });
  tag_family<T>(writer, live, kind + "_finished", MetricType::Gauge,
                "1 when the sender's newest report is its final one, else 0.",
                [](const T& r) { return std::uint64_t{r.event == EventKind::Final ? 1u : 0u}; });
}

// A counter family that is one field of the newest record.
template <StatsRecord T>
struct CounterField {
  std::string_view name;
  std::string_view help;
  // The uint64 field of T that the sample reads, so one table entry names both the family and its
  // source field.
  std::uint64_t T::*member;
};

// Each table entry becomes its own counter family over all live tags, in table order; N comes from
// the array type, so no count is passed.
template <StatsRecord T, std::size_t N>
void counter_families(MetricWriter& writer, const std::vector<const Entry<T>*>& live,
                      const CounterField<T> (&fields)[N]) {
  for (const CounterField<T>& field : fields) {
    tag_family<T>(writer, live, field.name, MetricType::Counter, field.help,
                  [member = field.member](const T& r) { return r.*member; });
  }
}

void client_families(MetricWriter& writer, const std::vector<const Entry<ClientStats>*>& live) {
  using C = ClientStats;
  static constexpr CounterField<C> counters[] = {
      {"pingrove_client_packets_sent_total", "Probe packets the client sent.", &C::sent},
      {"pingrove_client_packets_received_total", "Probe answers the client received.",
       &C::received},
      {"pingrove_client_packets_lost_total", "Probe packets the client counted as lost.", &C::lost},
      {"pingrove_client_packets_reordered_total", "Probe answers that arrived out of order.",
       &C::reordered},
      {"pingrove_client_packets_duplicated_total", "Probe answers that arrived more than once.",
       &C::duplicated},
      {"pingrove_client_send_errors_total", "Errors the client met sending.", &C::send_error},
      {"pingrove_client_receive_errors_total", "Errors the client met receiving.", &C::recv_error},
      {"pingrove_client_too_low_total", "Answers below the expected range.", &C::too_low},
      {"pingrove_client_too_high_total", "Answers above the expected range.", &C::too_high},
  };
  counter_families(writer, live, counters);

  // The three unreachable counts share one family and are told apart by the reason label, so each
  // live tag adds three samples.
  writer.family("pingrove_client_icmp_unreachable_total", MetricType::Counter,
                "ICMP unreachable messages the client received, by reason.");
  for (const auto* entry : live) {
    const C& r = *entry->second.newest;
    writer.sample({{"tag", entry->first}, {"reason", "port"}}, r.icmp_port_unreachable);
    writer.sample({{"tag", entry->first}, {"reason", "host"}}, r.icmp_host_unreachable);
    writer.sample({{"tag", entry->first}, {"reason", "network"}}, r.icmp_network_unreachable);
  }

  writer.family("pingrove_client_rtt_seconds", MetricType::Summary,
                "Round-trip times of the client's newest report interval (quantile 0: the "
                "shortest, 1: the longest); NaN when it has none.");
  // Maps each quantile label to the record field holding that figure in nanoseconds; labels 0 and
  // 1 carry the minimum and maximum.
  struct Quantile {
    std::string_view label;
    std::uint64_t C::*member;
  };
  static constexpr Quantile quantiles[] = {
      {"0", &C::rtt_min_ns},    {"0.5", &C::rtt_p50_ns},  {"0.9", &C::rtt_p90_ns},
      {"0.95", &C::rtt_p95_ns}, {"0.99", &C::rtt_p99_ns}, {"1", &C::rtt_max_ns},
  };
  // All quantiles of one tag are written together, tag by tag; a zero field prints as NaN through
  // seconds_or_nan.
  for (const auto* entry : live) {
    const C& r = *entry->second.newest;
    for (const Quantile& q : quantiles) {
      writer.sample({{"tag", entry->first}, {"quantile", q.label}}, seconds_or_nan(r.*q.member));
    }
  }
  tag_family<C>(writer, live, "pingrove_client_rtt_avg_seconds", MetricType::Gauge,
                "Mean round-trip time of the client's newest report interval; NaN when it has "
                "none.",
                [](const C& r) { return seconds_or_nan(r.rtt_avg_ns); });
  sender_families<C>(writer, live, "pingrove_client");
}

void server_families(MetricWriter& writer, const std::vector<const Entry<ServerStats>*>& live) {
  using S = ServerStats;
  static constexpr CounterField<S> counters[] = {
      {"pingrove_server_packets_received_total", "Probe packets the server received.",
       &S::packets_received},
      {"pingrove_server_packets_sent_total", "Answers the server sent.", &S::packets_sent},
      {"pingrove_server_invalid_key_total", "Probe packets with a key the server refused.",
       &S::invalid_key},
      {"pingrove_server_decode_errors_total", "Probe packets the server could not decode.",
       &S::decode_error},
      {"pingrove_server_receive_errors_total", "Errors the server met receiving.", &S::recv_error},
      {"pingrove_server_send_errors_total", "Errors the server met sending.", &S::send_error},
  };
  counter_families(writer, live, counters);
  sender_families<S>(writer, live, "pingrove_server");
}

// The per-tag storage families, over both kinds.
void tag_storage_families(MetricWriter& writer, const Snapshot& s,
                          const std::vector<const Entry<ClientStats>*>& clients,
                          const std::vector<const Entry<ServerStats>*>& servers) {
  // Generic over the view type, so one lambda serves both record kinds; within each family the
  // client samples come before the server samples.
  const auto family = [&](std::string_view name, MetricType type, std::string_view help,
                          auto value) {
    writer.family(name, type, help);
    for (const auto* e : clients)
      writer.sample({{"kind", "client"}, {"tag", e->first}}, value(e->second));
    for (const auto* e : servers)
      writer.sample({{"kind", "server"}, {"tag", e->first}}, value(e->second));
  };
  family("kestrune_tag_records", MetricType::Gauge, "Records in the tag's buffer.",
         [](const auto& view) { return view.records; });
  family("kestrune_tag_inserts_total", MetricType::Counter,
         "Records stored for the tag since its buffer was created.",
         [](const auto& view) { return view.inserts; });
  family("kestrune_tag_last_insert_timestamp_seconds", MetricType::Gauge,
         "When the tag's newest record was stored, by the collector's clock, in Unix seconds.",
         [&s](const auto& view) {
           // The insert time is on the steady clock, which has no fixed epoch, so its age at the
           // snapshot is taken from the wall time read at the same moment: stored 2 s earlier, it
           // shows as wall_now_unix_ns less 2e9 ns.
           const auto ago =
               std::chrono::duration_cast<std::chrono::nanoseconds>(s.now - view.last_insert);
           return unix_seconds(s.wall_now_unix_ns - ago.count());
         });
}

// Sums over every tag in the snapshot, stale ones and those with no record included, unlike the
// per-tag families.
template <StatsRecord T>
std::uint64_t sum_records(const KindSnapshot<T>& kind) {
  std::uint64_t total = 0;
  for (const auto& entry : kind.tags) total += entry.second.records;
  return total;
}

template <StatsRecord T>
std::uint64_t sum_bytes(const KindSnapshot<T>& kind) {
  std::uint64_t total = 0;
  for (const auto& entry : kind.tags) total += entry.second.bytes;
  return total;
}

void storage_families(MetricWriter& writer, const Snapshot& s) {
  // Each storage family has exactly two samples, client and server, even when a board was absent
  // and its values are zero.
  const auto both = [&](std::string_view name, MetricType type, std::string_view help,
                        std::uint64_t client, std::uint64_t server) {
    writer.family(name, type, help);
    writer.sample({{"kind", "client"}}, client);
    writer.sample({{"kind", "server"}}, server);
  };
  both("kestrune_tags", MetricType::Gauge, "Tags held.", s.clients.tags.size(),
       s.servers.tags.size());
  both("kestrune_tags_limit", MetricType::Gauge, "Most tags that can be held.", s.clients.tag_limit,
       s.servers.tag_limit);
  both("kestrune_tags_created_total", MetricType::Counter, "Tags created.", s.clients.created_total,
       s.servers.created_total);
  both("kestrune_tags_evicted_total", MetricType::Counter,
       "Tags dropped after their idle time-out.", s.clients.evicted_total, s.servers.evicted_total);
  both("kestrune_records", MetricType::Gauge, "Records held, over all tags.",
       sum_records(s.clients), sum_records(s.servers));
  both("kestrune_buffer_capacity_records", MetricType::Gauge,
       "Records one tag's buffer holds at most.", s.clients.buffer_length, s.servers.buffer_length);
  both("kestrune_storage_bytes", MetricType::Gauge, "Bytes the stored records take.",
       sum_bytes(s.clients), sum_bytes(s.servers));
}

void service_families(MetricWriter& writer, const Snapshot& s) {
  writer.family("kestrune_http_requests_total", MetricType::Counter,
                "HTTP requests answered, by listener, route, method and status.");
  for (const RequestCount& r : s.requests) {
    // The status becomes text because label values are strings; the local string outlives the
    // sample call that views it.
    const std::string code = std::to_string(r.status);
    writer.sample(
        {{"listener", r.listener}, {"handler", r.route}, {"method", r.method}, {"code", code}},
        r.count);
  }
  writer.family("kestrune_collect_rejections_total", MetricType::Counter,
                "Reports that were not stored, by reason.");
  // One sample per rejection reason, indexed alike in the label table and the snapshot array, so a
  // reason with no rejections still shows 0.
  for (std::size_t i = 0; i < kCollectRejections; ++i) {
    writer.sample({{"reason", kCollectRejectionLabels[i]}}, s.rejections[i]);
  }
  writer.family("kestrune_mcp_sessions", MetricType::Gauge,
                "Open MCP event streams, by transport.");
  writer.sample({{"transport", "sse"}}, s.mcp_sse_sessions);
  writer.sample({{"transport", "streamable_http"}}, s.mcp_event_streams);
  writer.family("kestrune_mcp_tool_calls_total", MetricType::Counter, "MCP tool calls, by tool.");
  for (const auto& [tool, count] : s.tool_calls) writer.sample({{"tool", tool}}, count);
}

void process_families(MetricWriter& writer, const ProcessStats& p) {
  const auto gauge = [&](std::string_view name, MetricType type, std::string_view help,
                         const auto& value) {
    // A figure that could not be read leaves out its whole family, header included, rather than
    // writing an empty or zero sample.
    if (!value) return;
    writer.family(name, type, help);
    writer.sample(*value);
  };
  gauge("process_cpu_seconds_total", MetricType::Counter, "User and system CPU time, in seconds.",
        p.cpu_seconds);
  gauge("process_resident_memory_bytes", MetricType::Gauge, "Resident memory, in bytes.",
        p.resident_bytes);
  gauge("process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory, in bytes.",
        p.virtual_bytes);
  gauge("process_open_fds", MetricType::Gauge, "Open file descriptors.", p.open_fds);
  gauge("process_max_fds", MetricType::Gauge, "Most file descriptors the process may open.",
        p.max_fds);
  gauge("process_start_time_seconds", MetricType::Gauge,
        "When the process started, in Unix seconds.", p.start_time_seconds);
}

}  // namespace

Snapshot take_snapshot(const Sources& sources) {
  Snapshot s;
  // Steady and wall clocks are read back to back so that steady-clock insert times can later be
  // placed on the wall clock.
  s.now = std::chrono::steady_clock::now();
  s.wall_now_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  s.stale_after = sources.stale_after;
  s.clients = snapshot_of(sources.clients);
  s.servers = snapshot_of(sources.servers);
  for (const auto& listener : sources.listeners) {
    // A null listener is skipped and adds no counts.
    if (!listener) continue;
    // Each visited route, method and status becomes one entry carrying the listener's name;
    // entries keep the order of the visit.
    listener->visit(
        [&](std::string_view route, std::string_view method, int status, std::uint64_t count) {
          s.requests.push_back(RequestCount{listener->listener(), std::string(route),
                                            std::string(method), status, count});
        });
  }
  // Without counters, the rejections, session counts and tool calls keep their zero or empty
  // defaults.
  if (const auto& counters = sources.counters) {
    for (std::size_t i = 0; i < kCollectRejections; ++i) {
      s.rejections[i] = counters->rejections(static_cast<CollectRejection>(i));
    }
    // Relaxed loads read each value on its own; the figures are not taken at one common instant.
    s.mcp_sse_sessions = counters->mcp_sse_sessions.load(std::memory_order_relaxed);
    s.mcp_event_streams = counters->mcp_event_streams.load(std::memory_order_relaxed);
    s.tool_calls = counters->tool_calls();
  }
  s.process = read_process_stats();
  s.version = build_info::version;
  s.revision = build_info::git_sha;
  return s;
}

std::string write_exposition(const Snapshot& s) {
  std::string out;
  // Only a capacity hint, scaled by the number of tags to limit regrowth; the output does not
  // depend on it.
  out.reserve(4096 + 4096 * (s.clients.tags.size() + s.servers.tags.size()));
  MetricWriter writer(out);
  // Live tags are picked once and shared, so the per-tag record families and the per-tag storage
  // families list the same tags.
  const auto clients = live_tags(s.clients, s);
  const auto servers = live_tags(s.servers, s);
  client_families(writer, clients);
  server_families(writer, servers);
  tag_storage_families(writer, s, clients, servers);
  storage_families(writer, s);
  service_families(writer, s);
  process_families(writer, s.process);
  writer.family("kestrune_build_info", MetricType::Gauge,
                "Always 1; the labels name the running build.");
  // The constant sample 1 lets the version and revision labels be joined onto other series.
  writer.sample({{"version", s.version}, {"revision", s.revision}}, std::uint64_t{1});
  return out;
}

}  // namespace kestrune::ops
