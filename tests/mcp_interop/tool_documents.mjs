// What the scripts in this directory send to the collect tool and read back
// from the tools: a client report and the JSON document of a tool result.

import assert from 'node:assert/strict';

// A client report as a pingrove client posts it: `sent` as given, every other
// counter and gauge 0, uptime growing with the second.
export function clientPayload(tag, second = 0, sent = 0) {
  const payload = {
    tag,
    timestamp: `2024-01-01T00:00:0${second}Z`,
    event: 'stats',
    uptime_ms: (second + 1) * 1000,
    sent,
  };
  for (const name of [
    'received', 'rtt_avg_ns', 'rtt_min_ns', 'rtt_max_ns', 'rtt_p50_ns', 'rtt_p90_ns',
    'rtt_p95_ns', 'rtt_p99_ns', 'lost', 'reordered', 'duplicated', 'too_low', 'too_high',
    'send_error', 'recv_error', 'icmp_port_unreachable', 'icmp_host_unreachable',
    'icmp_network_unreachable',
  ]) {
    payload[name] = 0;
  }
  return JSON.stringify(payload);
}

// The one text item of a successful tool result, read as the JSON document it holds.
export function documentOf(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}
