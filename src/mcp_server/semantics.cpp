/*
 * Holds a fixed markdown text describing the stored statistics and hands it out two ways: through
 * get_semantics, which handle_initialize puts in its instructions, and as the text of the
 * get_semantics tool's result. The text covers tag naming, the fields of server and client
 * records, which are cumulative counters and which are gauges, how to read interval deltas and
 * process restarts, why get_status values are window deltas, and the rules of the time-range and
 * change queries. Nothing in it is computed, so every call and client receives the same text.
 */
#include "mcp_server/semantics.hpp"

#include <utility>

#include "platform/log.hpp"

namespace kestrune::mcp_server {

namespace {

// A fixed description of the deployment and of the rest of the system, never
// built from live data. The host names are those of the current deployment;
// keep them consistent between the naming examples, the topology and the
// example records when they change.
constexpr std::string_view kSemantics = R"md(# Kestrune Data Semantics

Kestrune stores statistics produced by pingrove processes, ingested over HTTP and kept in per-tag ring buffers. There are two record types, selected with the `type` argument ("client" or "server").

## Tag naming conventions

- **Servers** — tags use the form `SITE_HOST`, where SITE is the site identifier and HOST is the host running the pingrove server. Example: `SITE2_cirrus`.
- **Clients** — tags use the form `LOCAL-REMOTE`, where LOCAL is the pingrove client and REMOTE is the pingrove server it probes. When LOCAL or REMOTE is one of the servers, either server identifier can be used. Examples: `lark-stratus` and `SITE2-SITE3`.

Known topology (reference for the current deployment — verify against list_tags):
- Servers: `SITE1_nimbus`, `SITE2_cirrus`, `SITE3_stratus`
- Site-to-site clients (full mesh): `SITE1-SITE2`, `SITE2-SITE3`, `SITE3-SITE1`
- Device-to-server clients: `wren-nimbus`, `finch-nimbus`, `robin-nimbus`, `heron-nimbus`, `swift-nimbus` (all → nimbus at site 1), `lark-stratus` (→ stratus at site 3)

## Record fields

Every record carries: `tag`, `event` ("stats"), `sequence` (per-tag counter assigned by kestrune on ingest; ascending within the buffer window), `timestamp` (RFC 3339, sender's clock), and `uptime_ms` (sender process uptime in milliseconds).

**Server records — cumulative counters since the pingrove server process started:**
packets_sent, packets_received, send_error, recv_error, decode_error, invalid_key.

**Client records — cumulative counters since the pingrove client process started:**
sent, received, lost, duplicated, reordered, too_high, too_low, icmp_host_unreachable, icmp_network_unreachable, icmp_port_unreachable, send_error, recv_error.

**Client records — gauges (current values, not cumulative):**
rtt_min_ns, rtt_avg_ns, rtt_max_ns.

## Interpretation rules

1. Counters are **cumulative since the sender process started** (see `uptime_ms`). To measure activity over an interval, subtract two records' counters (newer − older). Never sum records — that inflates totals.
2. A counter or `uptime_ms` decreasing between consecutive records means the pingrove process restarted and its counters reset to zero.
3. `sequence`, `timestamp` and `uptime_ms` together describe the lifetime of a pingrove session: sequence is assigned by kestrune per tag; uptime_ms resets on sender restart.
4. **get_status returns window deltas, not lifetime totals.** Each status counter is (newest buffered record − oldest buffered record) over the ring-buffer window. The window may contain multiple pingrove sessions, and a single session may be longer than the window. Do NOT compare get_status values directly against individual records' cumulative counters — e.g. get_status may show lost=54 while the newest record shows lost=946124 because most of that loss predates the window.

## Example records (illustrative)

Server record (`SITE2_cirrus`):
```json
{
  "tag": "SITE2_cirrus",
  "event": "stats",
  "sequence": 327,
  "timestamp": "2026-08-15T09:52:39.160435094Z",
  "uptime_ms": 326040001,
  "packets_sent": 99607652,
  "packets_received": 99607652,
  "send_error": 0,
  "recv_error": 0,
  "decode_error": 0,
  "invalid_key": 0
}
```

Client record (`lark-stratus`):
```json
{
  "tag": "lark-stratus",
  "event": "stats",
  "sequence": 19676,
  "timestamp": "2026-08-15T09:52:58.075463044Z",
  "uptime_ms": 154182085,
  "sent": 38875668,
  "received": 38875666,
  "lost": 2,
  "duplicated": 0,
  "reordered": 0,
  "too_high": 0,
  "too_low": 0,
  "rtt_min_ns": 227447,
  "rtt_avg_ns": 306330,
  "rtt_max_ns": 490655,
  "icmp_host_unreachable": 0,
  "icmp_network_unreachable": 0,
  "icmp_port_unreachable": 0,
  "send_error": 0,
  "recv_error": 0
}
```

## Client RTT percentile gauges (v1.2.0)

**Client records — gauges, complete list including v1.2.0 additions:**
rtt_min_ns, rtt_avg_ns, rtt_max_ns, rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns.

The percentile keys rtt_p50_ns, rtt_p90_ns, rtt_p95_ns and rtt_p99_ns are emitted by pingrove ≥ 2.15.0; older senders omit them and kestrune stores `0`. They are histogram estimates (error bounded by one bucket) — never sum or average them. On `stats` records they cover the same per-interval window as the min/avg/max triple; on `final` records they cover the sender's lifetime. `0` means no data (empty interval, or a pre-2.15.0 sender whose payloads lack the keys).

Client record with percentiles (`lark-stratus`, illustrative):
```json
{
  "tag": "lark-stratus",
  "event": "stats",
  "sequence": 19676,
  "timestamp": "2026-08-15T09:52:58.075463044Z",
  "uptime_ms": 154182085,
  "sent": 38875668,
  "received": 38875667,
  "lost": 1,
  "duplicated": 0,
  "reordered": 0,
  "too_high": 0,
  "too_low": 0,
  "rtt_min_ns": 227447,
  "rtt_avg_ns": 306330,
  "rtt_max_ns": 490655,
  "rtt_p50_ns": 295000,
  "rtt_p90_ns": 358000,
  "rtt_p95_ns": 401000,
  "rtt_p99_ns": 462000,
  "icmp_host_unreachable": 0,
  "icmp_network_unreachable": 0,
  "icmp_port_unreachable": 0,
  "send_error": 0,
  "recv_error": 0
}
```

## Time-aware queries

Records can be fetched by sender time with get_range (HTTP `GET /api/v1/range`): `from` and `to` are **inclusive** RFC 3339 bounds compared against each record's `timestamp` (the sender's clock); either may be omitted. `direction` picks which end the `limit` fills from ("forward" = oldest matches first, "backward" = newest first); results are always returned ascending by `sequence`. An optional `event` filter ("stats" / "final") restricts matches by event kind.

Sender clocks are not guaranteed monotonic — NTP corrections and reboots can step timestamps backwards relative to ingest order — so matching records are not necessarily contiguous, and buffer position never implies timestamp order. An empty result with a metadata block means the tag exists but the window matched nothing; every metadata block carries the buffer's `oldest_timestamp` and `newest_timestamp` so you can choose sensible bounds on the next call.

## Change detection

get_changes (HTTP `GET /api/v1/changes`) finds records where a cumulative counter jumped: each match carries a `"delta"` field — the per-interval change (this record's value minus its sequence-predecessor's). This is the direct way to answer "when did packet loss start?" without dumping buffers.

Rules:

- Each match's interval is the record and its `sequence - 1` predecessor; the **oldest buffered record never matches** (its predecessor is gone).
- Intervals are skipped when the sender restarted (`uptime_ms` did not strictly increase), so restarts never produce phantom jumps.
- Subtraction is saturating: a counter that went down yields delta 0, never negative.
- `min_delta` (default 1) is the match threshold (delta ≥ min_delta matches). The optional RFC 3339 window filters the matched records only — a match's predecessor may lie outside the window.
- Queryable fields are the cumulative counters only: client — sent, received, lost, reordered, duplicated, send_error, recv_error, icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable; server — packets_received, packets_sent, invalid_key, decode_error, recv_error, send_error. RTT fields — min/avg/max and the percentile gauges rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns — are gauges and are rejected.
)md";

}  // namespace

// The view points at a constant with static storage, so callers may keep it for the life of the
// program; handle_initialize copies it into its JSON result.
std::string_view get_semantics() noexcept {
  return kSemantics;
}

// Answers the tool with the whole text as one text item and isError false; it takes no arguments,
// so whatever params came with the call, the result is the same.
JsonRpcResponse handle_tool_get_semantics(std::optional<JsonText> id) {
  // Logs the call at debug level under the server's target name before answering.
  KLOG_DEBUG("kestrune::mcp_server", "MCP tools/call: get_semantics");
  // tool_result escapes the markdown into a JSON string, so its newlines and quotes travel as \n
  // and \".
  return tool_result(std::move(id), kSemantics, false);
}

}  // namespace kestrune::mcp_server
