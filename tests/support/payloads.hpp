#pragma once

// Stats payloads as pingrove senders post them, and the record JSON the query
// documents are expected to hold for them.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "models.hpp"

namespace kestrune::testing {

// Sender time of report `second` (0 to 59): 2024-01-01T00:00:SSZ.
inline std::string report_time(int second) {
  std::string ss = std::to_string(second);
  if (ss.size() == 1) ss = "0" + ss;
  return "2024-01-01T00:00:" + ss + "Z";
}

// A client report: `sent` as given, every other counter and gauge 0, uptime
// growing with the second so that consecutive reports form intervals.
inline std::string client_payload(const std::string& tag, int second, std::uint64_t sent = 0,
                                  const std::string& event = "stats") {
  std::string out = R"({"tag":")" + tag + R"(","timestamp":")" + report_time(second) +
                    R"(","event":")" + event + R"(","uptime_ms":)" +
                    std::to_string((second + 1) * 1000) + R"(,"sent":)" + std::to_string(sent);
  for (const char* name :
       {"received", "rtt_avg_ns", "rtt_min_ns", "rtt_max_ns", "rtt_p50_ns", "rtt_p90_ns",
        "rtt_p95_ns", "rtt_p99_ns", "lost", "reordered", "duplicated", "too_low", "too_high",
        "send_error", "recv_error", "icmp_port_unreachable", "icmp_host_unreachable",
        "icmp_network_unreachable"}) {
    out += ",\"" + std::string(name) + "\":0";
  }
  return out + "}";
}

inline std::string server_payload(const std::string& tag, int second,
                                  std::uint64_t decode_error = 0) {
  return R"({"tag":")" + tag + R"(","timestamp":")" + report_time(second) +
         R"(","event":"stats","uptime_ms":)" + std::to_string((second + 1) * 1000) +
         R"(,"packets_received":0,"packets_sent":0,"invalid_key":0,"decode_error":)" +
         std::to_string(decode_error) + R"(,"recv_error":0,"send_error":0})";
}

// The record JSON of a payload as stored under `sequence`.
inline std::string record_json(const std::string& payload, std::uint64_t sequence,
                               std::optional<std::uint64_t> delta = std::nullopt) {
  auto parsed = parse_pingrove_payload(payload);
  if (!parsed) throw std::invalid_argument(parsed.error());
  std::string out;
  std::visit([&](const auto& p) { write_record_json(out, p.record, p.tag, sequence, delta); },
             *parsed);
  return out;
}

}  // namespace kestrune::testing
