/*
 * Builds the tool list an MCP client receives from tools/list. Each tool gets a name, a title, a
 * description agents read, a JSON Schema for its arguments, and behaviour hints. Small helpers
 * each return a fresh schema fragment. tool combines one tool's properties, required names and
 * effect into a single object, and tool_catalogue appends the tools in a fixed order and wraps
 * them under "tools". handle_tools_list serialises that value as the result of a success response;
 * the catalogue is rebuilt on every call and keeps no state.
 */
#include "mcp_server/catalogue.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace kestrune::mcp_server {

namespace {

using boost::json::array;
using boost::json::object;

// Tool descriptions, read by agents to pick a tool and to read its results.
constexpr std::string_view kCollectDescription =
    "Ingest a pingrove stats payload (ClientStats or ServerStats). Requires allow_collect=true in "
    "config. Payload counters are cumulative since the sender process started; tags follow naming "
    "conventions (servers SITE_HOST, clients LOCAL-REMOTE) — see get_semantics.";
constexpr std::string_view kListTagsDescription =
    "List all active tags currently buffered for a given type. Tags follow pingrove naming "
    "conventions: servers SITE_HOST, clients LOCAL-REMOTE — see get_semantics.";
// The latest, oldest, dump, sequence and range texts repeat the same RTT gauge wording, so a
// change to the record fields means editing each of them.
constexpr std::string_view kGetLatestDescription =
    "Get the newest records for a tag (ascending by sequence). Records contain cumulative counters "
    "since the sender process started plus RTT gauges on client records (rtt_min/avg/max plus the "
    "percentile estimates rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns; 0 = no data); compute "
    "interval activity by subtracting older from newer, never sum. See get_semantics.";
constexpr std::string_view kGetOldestDescription =
    "Get the oldest records still in buffer for a tag (ascending by sequence). Records contain "
    "cumulative counters since the sender process started plus RTT gauges on client records "
    "(rtt_min/avg/max plus the percentile estimates rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, "
    "rtt_p99_ns; 0 = no data) — see get_semantics.";
constexpr std::string_view kDumpTagDescription =
    "Dump all records currently in buffer for a tag, ascending by sequence. Records contain "
    "cumulative counters since the sender process started plus RTT gauges on client records "
    "(rtt_min/avg/max plus the percentile estimates rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, "
    "rtt_p99_ns; 0 = no data) — see get_semantics.";
constexpr std::string_view kGetSequenceDescription =
    "Get up to limit records anchored at sequence seq, walking forward or backward (response "
    "always ascending). Records contain cumulative counters since the sender process started plus "
    "RTT gauges on client records (rtt_min/avg/max plus the percentile estimates rtt_p50_ns, "
    "rtt_p90_ns, rtt_p95_ns, rtt_p99_ns; 0 = no data) — see get_semantics.";
constexpr std::string_view kGetRangeDescription =
    "Get records whose SENDER timestamp lies inside the inclusive RFC 3339 window [from, to] "
    "(either bound optional), optionally filtered by event kind. direction picks which end the "
    "limit fills from (forward = oldest matches first, backward = newest first); the response is "
    "always ascending by sequence. Sender wall clocks are not guaranteed monotonic (NTP steps, "
    "reboots), so this is a bounded scan over the buffer — matches are selected by their "
    "timestamps, never assumed to be contiguous. Empty records plus metadata (bounds and timestamp "
    "extremes) means the window matched nothing. Records carry cumulative counters since the "
    "sender process started plus RTT gauges (rtt_min/avg/max plus the percentile estimates "
    "rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns; 0 = no data) — see get_semantics.";
// The field schema below is free text, so this list of counter names is the only place a client
// learns which values field may take.
constexpr std::string_view kGetChangesDescription =
    "Find records where a cumulative counter jumped: a match is a record whose interval delta "
    "(this record minus its sequence predecessor) is >= min_delta; each match carries an extra "
    "\"delta\" field. Rules: the OLDEST buffered record never matches (its predecessor is gone); "
    "intervals are skipped when the sender restarted (uptime_ms did not strictly increase), so "
    "post-restart records do not produce phantom jumps; subtraction is saturating (counter resets "
    "yield 0, never negatives). The optional RFC 3339 window filters the matched records only — "
    "the predecessor may lie outside it. field must be a cumulative counter: client → sent, "
    "received, lost, reordered, duplicated, send_error, recv_error, icmp_port_unreachable, "
    "icmp_host_unreachable, icmp_network_unreachable; server → packets_received, packets_sent, "
    "invalid_key, decode_error, recv_error, send_error. RTT fields are gauges, not counters, and "
    "are rejected. Use direction=backward with limit to find the most recent changes. See "
    "get_semantics.";
constexpr std::string_view kGetStatusDescription =
    "Get aggregated counters for a tag over the ring-buffer window. IMPORTANT: each counter is a "
    "WINDOW DELTA (newest buffered record minus oldest), not lifetime totals; the window may span "
    "multiple pingrove sessions and one session may be longer than the window, so do NOT compare "
    "these values against individual records' cumulative counters — see get_semantics.";
constexpr std::string_view kGetSemanticsDescription =
    "Return the full kestrune data-semantics reference: tag naming conventions, known topology, "
    "record field meanings (cumulative counters vs gauges), and how to interpret get_status window "
    "deltas. Call this before interpreting query results if unsure what a value means.";

// Range and changes use separate lower-bound texts, the first with an example; both share
// kToDescription for the upper bound.
constexpr std::string_view kRangeFromDescription =
    "Inclusive lower bound, RFC 3339 (e.g. 2026-08-18T12:00:00Z). Omit for no lower bound.";
constexpr std::string_view kChangesFromDescription =
    "Inclusive lower bound, RFC 3339. Omit for no lower bound.";
constexpr std::string_view kToDescription =
    "Inclusive upper bound, RFC 3339. Omit for no upper bound.";

// Takes the schema by value and returns that copy with description set, replacing any description
// already present.
object described(object schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

object string_property() {
  return {{"type", "string"}};
}

// Builds a string schema whose enum lists the given values in the order passed; used for type,
// direction and event.
object enum_property(std::initializer_list<std::string_view> values) {
  array choices;
  for (const auto value : values) choices.emplace_back(value);
  return {{"type", "string"}, {"enum", std::move(choices)}};
}

// Every tool that takes a type argument offers exactly these two values.
object type_property() {
  return enum_property({"client", "server"});
}

// Used for limit and min_delta: clients are told the value starts at 1 and defaults to 1, the same
// default the decoders apply when limit is absent.
object positive_integer_property() {
  return {{"type", "integer"}, {"minimum", 1}, {"default", 1}};
}

// Clients are told forward is the default.
object direction_property() {
  object schema = enum_property({"forward", "backward"});
  schema["default"] = "forward";
  return schema;
}

// Initializer-list elements are const, so tool copies each schema into the properties object
// rather than moving it.
struct Property {
  std::string_view name;
  object schema;
};

// What a tool does to the data, for clients that ask before they call:
// every query only reads the buffers; collect adds a record (a new one each
// time, so not idempotent, and nothing is overwritten but by the ring's own
// rule). No tool reaches beyond this service.
enum class Effect { Reads, Adds };

// Read-only tools carry only readOnlyHint and openWorldHint. The remaining hints are added just
// for tools that add data: collect is reported as not read-only, not destructive, not idempotent
// and closed-world.
object annotations(Effect effect) {
  if (effect == Effect::Reads) return {{"readOnlyHint", true}, {"openWorldHint", false}};
  return {{"readOnlyHint", false},
          {"destructiveHint", false},
          {"idempotentHint", false},
          {"openWorldHint", false}};
}

// The required names are emitted as given; nothing checks that each one names a listed property.
object tool(std::string_view name, std::string_view title, Effect effect,
            std::string_view description, std::initializer_list<Property> properties,
            std::initializer_list<std::string_view> required) {
  object input_schema{{"type", "object"}};
  // A tool with no arguments, such as get_semantics, gets an input schema of just
  // {"type":"object"}, with neither properties nor required.
  if (properties.size() > 0) {
    object by_name;
    // If two properties share a name, the later schema replaces the earlier one.
    for (const auto& property : properties) by_name[property.name] = property.schema;
    array required_names;
    for (const auto name : required) required_names.emplace_back(name);
    input_schema["properties"] = std::move(by_name);
    input_schema["required"] = std::move(required_names);
  }
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(input_schema)},
          {"annotations", annotations(effect)}};
}

}  // namespace

boost::json::value tool_catalogue() {
  array tools;
  // collect takes its payload as a JSON string, not as an object, so the client has to serialise
  // the stats itself.
  tools.emplace_back(tool(
      "collect", "Store a stats report", Effect::Adds, kCollectDescription,
      {{"payload",
        described(string_property(),
                  "JSON string of the stats payload (must include tag, timestamp, event fields)")}},
      {"payload"}));
  tools.emplace_back(tool("list_tags", "List tags", Effect::Reads, kListTagsDescription,
                          {{"type", described(type_property(), "Stats type to list tags for")}},
                          {"type"}));
  // Only get_latest describes tag and only list_tags describes type; the other query tools send
  // the bare schemas.
  tools.emplace_back(tool("get_latest", "Newest records", Effect::Reads, kGetLatestDescription,
                          {{"tag", described(string_property(), "Tag to query")},
                           {"type", type_property()},
                           {"limit", positive_integer_property()}},
                          {"tag", "type"}));
  tools.emplace_back(tool("get_oldest", "Oldest records", Effect::Reads, kGetOldestDescription,
                          {{"tag", string_property()},
                           {"type", type_property()},
                           {"limit", positive_integer_property()}},
                          {"tag", "type"}));
  tools.emplace_back(tool("dump_tag", "All records of a tag", Effect::Reads, kDumpTagDescription,
                          {{"tag", string_property()}, {"type", type_property()}},
                          {"tag", "type"}));
  tools.emplace_back(
      tool("get_sequence", "Records by sequence", Effect::Reads, kGetSequenceDescription,
           {{"tag", string_property()},
            {"type", type_property()},
            {"seq", object{{"type", "integer"}, {"description", "Anchor sequence number"}}},
            {"limit", positive_integer_property()},
            {"direction", direction_property()}},
           {"tag", "type", "seq"}));
  tools.emplace_back(
      tool("get_range", "Records by time range", Effect::Reads, kGetRangeDescription,
           {{"tag", string_property()},
            {"type", type_property()},
            {"from", described(string_property(), kRangeFromDescription)},
            {"to", described(string_property(), kToDescription)},
            {"limit", positive_integer_property()},
            {"direction", direction_property()},
            {"event", described(enum_property({"stats", "final"}), "Optional event kind filter")}},
           {"tag", "type"}));
  // min_delta reuses the positive-integer schema, so clients see the same minimum and default of 1
  // as for limit.
  tools.emplace_back(tool("get_changes", "Counter jumps", Effect::Reads, kGetChangesDescription,
                          {{"tag", string_property()},
                           {"type", type_property()},
                           {"field", described(string_property(),
                                               "Cumulative counter to watch (see tool description "
                                               "for the per-type whitelist)")},
                           {"min_delta", positive_integer_property()},
                           {"from", described(string_property(), kChangesFromDescription)},
                           {"to", described(string_property(), kToDescription)},
                           {"limit", positive_integer_property()},
                           {"direction", direction_property()}},
                          {"tag", "type", "field"}));
  tools.emplace_back(tool("get_status", "Window totals", Effect::Reads, kGetStatusDescription,
                          {{"tag", string_property()}, {"type", type_property()}},
                          {"tag", "type"}));
  // The empty property and required lists produce the bare object schema built in tool.
  tools.emplace_back(tool("get_semantics", "How to read the data", Effect::Reads,
                          kGetSemanticsDescription, {}, {}));
  // The order of the emplace_back calls above is the order in which clients see the tools.
  return object{{"tools", std::move(tools)}};
}

// The request id, present or not, is passed to success_response together with the catalogue
// serialised as JSON text.
JsonRpcResponse handle_tools_list(std::optional<JsonText> id) {
  return success_response(std::move(id), JsonText::from_value(tool_catalogue()));
}

}  // namespace kestrune::mcp_server
