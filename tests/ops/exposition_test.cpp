#include "ops/exposition.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "ops/metrics_text.hpp"
#include "platform/http/request_counts.hpp"

namespace kestrune::ops {
namespace {

using namespace std::chrono_literals;

TEST(MetricText, ValuesLabelsAndHelpAreWrittenTheWayScrapersReadThem) {
  const std::pair<double, const char*> values[] = {
      {0.25, "0.25"},
      {1e-4, "1e-04"},  // the shortest spelling
      {1797156000.5, "1797156000.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : values) {
    std::string out;
    append_value(out, value);
    EXPECT_EQ(out, text);
  }
  std::string label;
  append_label_value(label, "a\\b\"c\nd");
  EXPECT_EQ(label, R"(a\\b\"c\nd)");
  std::string help;
  append_help_text(help, "a\\b\"c\nd");
  EXPECT_EQ(help, R"(a\\b"c\nd)");
}

// Two client tags (one silent for longer than the stale time), one that has
// not stored a record yet, and a server tag whose last report was final.
Snapshot fixture() {
  Snapshot s;
  s.now = std::chrono::steady_clock::time_point(1000s);
  s.wall_now_unix_ns = 1'797'205'717'250'000'000;
  s.stale_after = 300s;
  ClientStats client;
  client.timestamp = 1'797'156'000'500'000'000;  // 2026-12-13T10:00:00.5Z
  client.uptime_ms = 5000;
  client.sent = 50;
  client.received = 49;
  client.lost = 1;
  client.rtt_min_ns = 180'000;
  client.rtt_p50_ns = 250'000;
  client.rtt_max_ns = 900'000;  // p90 to p99 and the mean: no data
  client.icmp_host_unreachable = 2;
  storage::PublishedTag<ClientStats>::View live;
  live.newest = client;
  live.records = 3;
  live.inserts = 7;
  live.bytes = 3 * sizeof(ClientStats);
  live.last_insert = s.now - 10s;
  auto stale = live;
  stale.last_insert = s.now - 301s;
  s.clients.tags = {{"odd\"tag\\\n", live}, {"quiet", stale}, {"starting", {}}};
  s.clients.tag_limit = 25;
  s.clients.buffer_length = 100;
  s.clients.created_total = 4;
  s.clients.evicted_total = 1;
  ServerStats server;
  server.timestamp = 1'797'156'001'000'000'000;
  server.uptime_ms = 7000;
  server.event = EventKind::Final;
  server.packets_received = 50;
  server.packets_sent = 48;
  storage::PublishedTag<ServerStats>::View done;
  done.newest = server;
  done.records = 1;
  done.inserts = 1;
  done.bytes = sizeof(ServerStats);
  done.last_insert = s.now - 9250ms;
  s.servers.tags = {{"server-a", done}};
  s.servers.tag_limit = 5;
  s.servers.buffer_length = 100;
  s.servers.created_total = 1;
  s.requests = {{"api", "/api/v1/collect", "POST", 202, 8}, {"ops", "other", "GET", 404, 1}};
  s.rejections[static_cast<std::size_t>(CollectRejection::Busy)] = 2;
  s.mcp_sse_sessions = 1;
  s.tool_calls = {{"get_latest", 3}};
  s.process.cpu_seconds = 1.5;
  s.process.resident_bytes = 6'819'840;
  s.process.open_fds = 17;  // the others could not be read
  s.version = "1.2.0";
  s.revision = "abc1234";
  return s;
}

TEST(Exposition, GoldenText) {
  EXPECT_EQ(write_exposition(fixture()),
            R"(# HELP pingrove_client_packets_sent_total Probe packets the client sent.
# TYPE pingrove_client_packets_sent_total counter
pingrove_client_packets_sent_total{tag="odd\"tag\\\n"} 50
# HELP pingrove_client_packets_received_total Probe answers the client received.
# TYPE pingrove_client_packets_received_total counter
pingrove_client_packets_received_total{tag="odd\"tag\\\n"} 49
# HELP pingrove_client_packets_lost_total Probe packets the client counted as lost.
# TYPE pingrove_client_packets_lost_total counter
pingrove_client_packets_lost_total{tag="odd\"tag\\\n"} 1
# HELP pingrove_client_packets_reordered_total Probe answers that arrived out of order.
# TYPE pingrove_client_packets_reordered_total counter
pingrove_client_packets_reordered_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_packets_duplicated_total Probe answers that arrived more than once.
# TYPE pingrove_client_packets_duplicated_total counter
pingrove_client_packets_duplicated_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_send_errors_total Errors the client met sending.
# TYPE pingrove_client_send_errors_total counter
pingrove_client_send_errors_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_receive_errors_total Errors the client met receiving.
# TYPE pingrove_client_receive_errors_total counter
pingrove_client_receive_errors_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_too_low_total Answers below the expected range.
# TYPE pingrove_client_too_low_total counter
pingrove_client_too_low_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_too_high_total Answers above the expected range.
# TYPE pingrove_client_too_high_total counter
pingrove_client_too_high_total{tag="odd\"tag\\\n"} 0
# HELP pingrove_client_icmp_unreachable_total ICMP unreachable messages the client received, by reason.
# TYPE pingrove_client_icmp_unreachable_total counter
pingrove_client_icmp_unreachable_total{tag="odd\"tag\\\n",reason="port"} 0
pingrove_client_icmp_unreachable_total{tag="odd\"tag\\\n",reason="host"} 2
pingrove_client_icmp_unreachable_total{tag="odd\"tag\\\n",reason="network"} 0
# HELP pingrove_client_rtt_seconds Round-trip times of the client's newest report interval (quantile 0: the shortest, 1: the longest); NaN when it has none.
# TYPE pingrove_client_rtt_seconds summary
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="0"} 0.00018
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="0.5"} 0.00025
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="0.9"} NaN
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="0.95"} NaN
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="0.99"} NaN
pingrove_client_rtt_seconds{tag="odd\"tag\\\n",quantile="1"} 9e-04
# HELP pingrove_client_rtt_avg_seconds Mean round-trip time of the client's newest report interval; NaN when it has none.
# TYPE pingrove_client_rtt_avg_seconds gauge
pingrove_client_rtt_avg_seconds{tag="odd\"tag\\\n"} NaN
# HELP pingrove_client_last_report_timestamp_seconds Sender's time of its newest stored report, in Unix seconds.
# TYPE pingrove_client_last_report_timestamp_seconds gauge
pingrove_client_last_report_timestamp_seconds{tag="odd\"tag\\\n"} 1797156000.5
# HELP pingrove_client_start_time_seconds Sender's start, its newest report's time less its uptime, in Unix seconds.
# TYPE pingrove_client_start_time_seconds gauge
pingrove_client_start_time_seconds{tag="odd\"tag\\\n"} 1797155995.5
# HELP pingrove_client_finished 1 when the sender's newest report is its final one, else 0.
# TYPE pingrove_client_finished gauge
pingrove_client_finished{tag="odd\"tag\\\n"} 0
# HELP pingrove_server_packets_received_total Probe packets the server received.
# TYPE pingrove_server_packets_received_total counter
pingrove_server_packets_received_total{tag="server-a"} 50
# HELP pingrove_server_packets_sent_total Answers the server sent.
# TYPE pingrove_server_packets_sent_total counter
pingrove_server_packets_sent_total{tag="server-a"} 48
# HELP pingrove_server_invalid_key_total Probe packets with a key the server refused.
# TYPE pingrove_server_invalid_key_total counter
pingrove_server_invalid_key_total{tag="server-a"} 0
# HELP pingrove_server_decode_errors_total Probe packets the server could not decode.
# TYPE pingrove_server_decode_errors_total counter
pingrove_server_decode_errors_total{tag="server-a"} 0
# HELP pingrove_server_receive_errors_total Errors the server met receiving.
# TYPE pingrove_server_receive_errors_total counter
pingrove_server_receive_errors_total{tag="server-a"} 0
# HELP pingrove_server_send_errors_total Errors the server met sending.
# TYPE pingrove_server_send_errors_total counter
pingrove_server_send_errors_total{tag="server-a"} 0
# HELP pingrove_server_last_report_timestamp_seconds Sender's time of its newest stored report, in Unix seconds.
# TYPE pingrove_server_last_report_timestamp_seconds gauge
pingrove_server_last_report_timestamp_seconds{tag="server-a"} 1797156001
# HELP pingrove_server_start_time_seconds Sender's start, its newest report's time less its uptime, in Unix seconds.
# TYPE pingrove_server_start_time_seconds gauge
pingrove_server_start_time_seconds{tag="server-a"} 1797155994
# HELP pingrove_server_finished 1 when the sender's newest report is its final one, else 0.
# TYPE pingrove_server_finished gauge
pingrove_server_finished{tag="server-a"} 1
# HELP kestrune_tag_records Records in the tag's buffer.
# TYPE kestrune_tag_records gauge
kestrune_tag_records{kind="client",tag="odd\"tag\\\n"} 3
kestrune_tag_records{kind="server",tag="server-a"} 1
# HELP kestrune_tag_inserts_total Records stored for the tag since its buffer was created.
# TYPE kestrune_tag_inserts_total counter
kestrune_tag_inserts_total{kind="client",tag="odd\"tag\\\n"} 7
kestrune_tag_inserts_total{kind="server",tag="server-a"} 1
# HELP kestrune_tag_last_insert_timestamp_seconds When the tag's newest record was stored, by the collector's clock, in Unix seconds.
# TYPE kestrune_tag_last_insert_timestamp_seconds gauge
kestrune_tag_last_insert_timestamp_seconds{kind="client",tag="odd\"tag\\\n"} 1797205707.25
kestrune_tag_last_insert_timestamp_seconds{kind="server",tag="server-a"} 1797205708
# HELP kestrune_tags Tags held.
# TYPE kestrune_tags gauge
kestrune_tags{kind="client"} 3
kestrune_tags{kind="server"} 1
# HELP kestrune_tags_limit Most tags that can be held.
# TYPE kestrune_tags_limit gauge
kestrune_tags_limit{kind="client"} 25
kestrune_tags_limit{kind="server"} 5
# HELP kestrune_tags_created_total Tags created.
# TYPE kestrune_tags_created_total counter
kestrune_tags_created_total{kind="client"} 4
kestrune_tags_created_total{kind="server"} 1
# HELP kestrune_tags_evicted_total Tags dropped after their idle time-out.
# TYPE kestrune_tags_evicted_total counter
kestrune_tags_evicted_total{kind="client"} 1
kestrune_tags_evicted_total{kind="server"} 0
# HELP kestrune_records Records held, over all tags.
# TYPE kestrune_records gauge
kestrune_records{kind="client"} 6
kestrune_records{kind="server"} 1
# HELP kestrune_buffer_capacity_records Records one tag's buffer holds at most.
# TYPE kestrune_buffer_capacity_records gauge
kestrune_buffer_capacity_records{kind="client"} 100
kestrune_buffer_capacity_records{kind="server"} 100
# HELP kestrune_storage_bytes Bytes the stored records take.
# TYPE kestrune_storage_bytes gauge
kestrune_storage_bytes{kind="client"} 1056
kestrune_storage_bytes{kind="server"} 72
# HELP kestrune_http_requests_total HTTP requests answered, by listener, route, method and status.
# TYPE kestrune_http_requests_total counter
kestrune_http_requests_total{listener="api",handler="/api/v1/collect",method="POST",code="202"} 8
kestrune_http_requests_total{listener="ops",handler="other",method="GET",code="404"} 1
# HELP kestrune_collect_rejections_total Reports that were not stored, by reason.
# TYPE kestrune_collect_rejections_total counter
kestrune_collect_rejections_total{reason="busy"} 2
kestrune_collect_rejections_total{reason="tag_limit"} 0
kestrune_collect_rejections_total{reason="invalid"} 0
kestrune_collect_rejections_total{reason="media_type"} 0
kestrune_collect_rejections_total{reason="too_large"} 0
kestrune_collect_rejections_total{reason="storage_gone"} 0
# HELP kestrune_mcp_sessions Open MCP event streams, by transport.
# TYPE kestrune_mcp_sessions gauge
kestrune_mcp_sessions{transport="sse"} 1
kestrune_mcp_sessions{transport="streamable_http"} 0
# HELP kestrune_mcp_tool_calls_total MCP tool calls, by tool.
# TYPE kestrune_mcp_tool_calls_total counter
kestrune_mcp_tool_calls_total{tool="get_latest"} 3
# HELP process_cpu_seconds_total User and system CPU time, in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.5
# HELP process_resident_memory_bytes Resident memory, in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 6819840
# HELP process_open_fds Open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 17
# HELP kestrune_build_info Always 1; the labels name the running build.
# TYPE kestrune_build_info gauge
kestrune_build_info{version="1.2.0",revision="abc1234"} 1
)");
}

TEST(Exposition, ProcessFiguresComeFromProcStat) {
  // Fields 14, 15 (CPU ticks), 22 (start, ticks after boot), 23 (virtual
  // bytes) and 24 (resident pages); the command name may hold spaces and ')'.
  const std::string stat =
      "4242 (kes trune)) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 "
      "1000 298172416 1665 18446744073709551615";
  const auto stats = parse_proc_stat(stat, 1'700'000'000, 100, 4096);
  EXPECT_EQ(stats.cpu_seconds, 3.0);
  EXPECT_EQ(stats.start_time_seconds, 1'700'000'010.0);
  EXPECT_EQ(stats.virtual_bytes, 298'172'416u);
  EXPECT_EQ(stats.resident_bytes, 1665u * 4096);
  EXPECT_FALSE(parse_proc_stat("garbage", 1, 100, 4096).cpu_seconds.has_value());
}

TEST(RequestCounts, RoutesMethodsAndEveryStatusAreCounted) {
  platform::http::RequestCounts counts("api", {"/health", "/mcp/message/{session_id}"});
  EXPECT_EQ(counts.route_of("/health"), 0u);
  EXPECT_EQ(counts.route_of("/mcp/message/abc"), 1u);
  EXPECT_EQ(counts.route_of("/mcp/message/"), 2u);     // no segment: other
  EXPECT_EQ(counts.route_of("/mcp/message/a/b"), 2u);  // two segments: other
  EXPECT_EQ(counts.route_of("/nowhere"), 2u);
  // More statuses on one route than it keeps lock-free still count exactly.
  for (int status = 200; status < 212; ++status) {
    for (int i = 0; i <= status - 200; ++i) counts.count(0, "GET", status);
  }
  counts.count(2, "BREW", 405);
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> seen;
  counts.visit([&](std::string_view route, std::string_view method, int status,
                   std::uint64_t count) {
    EXPECT_TRUE(
        seen.emplace(std::tuple{std::string(route), std::string(method), status}, count).second);
  });
  ASSERT_EQ(seen.size(), 13u);
  for (int status = 200; status < 212; ++status) {
    EXPECT_EQ((seen[{"/health", "GET", status}]), static_cast<std::uint64_t>(status - 199));
  }
  EXPECT_EQ((seen[{"other", "other", 405}]), 1u);
}

}  // namespace
}  // namespace kestrune::ops
