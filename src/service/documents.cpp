/*
 * Renders service outcomes as JSON response bodies by appending straight into a std::string,
 * writing each object's keys in ascending order by hand. Each format_* function visits its outcome
 * variant. Record and change lists go through write_records and write_matches, which call
 * write_record_json for each entry. Series are written column by column from fixed per-type tables
 * of writer functions, and metadata comes from write_metadata_json. Busy, StorageError and any
 * other outcome the caller answers itself reach precondition and throw std::logic_error.
 */
#include "service/documents.hpp"

#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "models.hpp"
#include "platform/json.hpp"

namespace kestrune::service {

namespace json = platform::json;

namespace {

// Upper bound of one record's JSON apart from its tag (every number at 20
// digits, sequence and delta present). Reserving the bound for the whole
// answer means the body never grows by copying; pages that are reserved but
// never written cost no memory.
constexpr std::size_t record_bound_without_tag = 960;

// Each tag byte may grow into a six-byte escape, so a 10-byte tag raises the bound from 960 to
// 1020 bytes per record.
std::size_t record_bound(std::string_view tag) {
  return record_bound_without_tag + 6 * tag.size();  // worst case: every byte \u00xx
}

// Reserves the bound for all records plus 64 bytes, then visits whichever record vector the
// variant holds. Commas go only between records.
void write_records(std::string& out, const RecordList& list) {
  out.reserve(out.size() + list.size() * record_bound(list.tag) + 64);
  out += '[';
  std::visit(
      [&](const auto& records) {
        bool first = true;
        for (const auto& record : records) {
          if (!first) out += ',';
          first = false;
          write_record_json(out, record.data, list.tag, record.sequence);
        }
      },
      list.records);
  out += ']';
}

// Same as write_records, but each entry also passes its delta to write_record_json after the
// sequence.
void write_matches(std::string& out, const ChangeList& list) {
  out.reserve(out.size() + list.size() * record_bound(list.tag) + 64);
  out += '[';
  std::visit(
      [&](const auto& matches) {
        bool first = true;
        for (const auto& match : matches) {
          if (!first) out += ',';
          first = false;
          write_record_json(out, match.record.data, list.tag, match.record.sequence, match.delta);
        }
      },
      list.matches);
  out += ']';
}

// Used when there is nothing to describe, so the body has no metadata key at all.
constexpr std::string_view kNoRecords = R"({"records":[]})";

// Writes the metadata with a count of 0 and an empty records array. The written count is 0
// whatever metadata.count holds.
std::string metadata_and_empty_records(const storage::BufferMetadata& metadata) {
  std::string out = "{";
  json::append_key(out, "metadata");
  write_metadata_json(out, metadata, 0);
  out += ",\"records\":[]}";
  return out;
}

// Throws std::logic_error with the given text. Because it is marked [[noreturn]], the visiting
// lambdas can end in it without a return.
[[noreturn]] void precondition(const char* what) {
  throw std::logic_error(what);
}

// Builds the digits backwards from the end of the buffer. Forty places hold the 39 digits of 2^128
// - 1, and the do-while writes "0" for zero.
void append_u128(std::string& out, unsigned __int128 value) {
  char digits[40];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, digits + sizeof digits);
}

// Nanoseconds since the epoch as exact decimal seconds: "1765432100",
// "1765432100.5", "-0.000000001".
void append_seconds(std::string& out, std::int64_t nanos) {
  if (nanos < 0) out += '-';
  // Negating through uint64_t keeps INT64_MIN exact, although that value has no positive int64_t.
  const std::uint64_t magnitude =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  // Whole seconds are written first, and the fraction only when it is nonzero, so
  // 1765432100000000000 ns writes "1765432100".
  json::append_uint(out, magnitude / 1'000'000'000);
  std::uint64_t fraction = magnitude % 1'000'000'000;
  if (fraction == 0) return;
  // The fraction is padded to nine digits and then trimmed. For example, 500000000 ns fills
  // ".500000000" and trims to ".5", while 1 ns keeps ".000000001".
  char digits[10] = {'.'};
  for (int i = 9; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // The trim stops at the last nonzero digit, which exists because the fraction is nonzero, so the
  // '.' is never removed.
  int length = 10;
  while (digits[length - 1] == '0') --length;
  out.append(digits, static_cast<std::size_t>(length));
}

void append_optional(std::string& out, std::optional<std::uint64_t> value) {
  if (value) {
    json::append_uint(out, *value);
  } else {
    out += "null";
  }
}

// Timestamps are written as quoted RFC 3339 strings from nanos_to_rfc3339.
void append_timestamp(std::string& out, std::int64_t nanos) {
  json::append_string(out, nanos_to_rfc3339(nanos));
}

// One column of a series document: its name and the value of one bucket.
template <class T>
struct SeriesColumn {
  std::string_view name;
  // Writes this column's value for one bucket. It is a plain function pointer, which lets the
  // column tables be constexpr arrays.
  void (*write)(std::string& out, const storage::SeriesBucket<T>& bucket);
};

// Writes one counter's delta for the bucket, picked by the pointer-to-member template argument.
template <class T, std::uint64_t T::Totals::*field>
void write_delta(std::string& out, const storage::SeriesBucket<T>& bucket) {
  json::append_uint(out, bucket.deltas.*field);
}

// Writes a gauge's mean for the bucket, or null when value() gives none.
template <storage::GaugeMean storage::RttGauges::*field>
void write_mean(std::string& out, const storage::SeriesBucket<ClientStats>& bucket) {
  append_optional(out, (bucket.gauges.*field).value());
}

template <std::uint64_t storage::RttGauges::*field>
void write_extreme(std::string& out, const storage::SeriesBucket<ClientStats>& bucket) {
  // A min or max of zero is written as null.
  const std::uint64_t value = bucket.gauges.*field;
  append_optional(out, value == 0 ? std::nullopt : std::optional(value));
}

template <class T>
void write_record_count(std::string& out, const storage::SeriesBucket<T>& bucket) {
  json::append_uint(out, bucket.records);
}

template <class T>
void write_restarts(std::string& out, const storage::SeriesBucket<T>& bucket) {
  json::append_uint(out, bucket.restarts);
}

// Every column but "t", in ascending name order.
template <class T>
std::span<const SeriesColumn<T>> series_columns();

// Entries must stay in ascending name order. write_series_columns emits them as listed and appends
// "t" last, and "t" sorts after every name here.
template <>
std::span<const SeriesColumn<ClientStats>> series_columns<ClientStats>() {
  using C = ClientStats;
  using D = ClientStatsTotals;
  using G = storage::RttGauges;
  static constexpr SeriesColumn<C> columns[] = {
      {"duplicated", write_delta<C, &D::duplicated>},
      {"icmp_host_unreachable", write_delta<C, &D::icmp_host_unreachable>},
      {"icmp_network_unreachable", write_delta<C, &D::icmp_network_unreachable>},
      {"icmp_port_unreachable", write_delta<C, &D::icmp_port_unreachable>},
      {"lost", write_delta<C, &D::lost>},
      {"n", write_record_count<C>},
      {"received", write_delta<C, &D::received>},
      {"recv_error", write_delta<C, &D::recv_error>},
      {"reordered", write_delta<C, &D::reordered>},
      {"restarts", write_restarts<C>},
      {"rtt_avg_ns", write_mean<&G::avg>},
      {"rtt_max_ns", write_extreme<&G::max>},
      {"rtt_min_ns", write_extreme<&G::min>},
      {"rtt_p50_ns", write_mean<&G::p50>},
      {"rtt_p90_ns", write_mean<&G::p90>},
      {"rtt_p95_ns", write_mean<&G::p95>},
      {"rtt_p99_ns", write_mean<&G::p99>},
      {"send_error", write_delta<C, &D::send_error>},
      {"sent", write_delta<C, &D::sent>},
  };
  return columns;
}

template <>
std::span<const SeriesColumn<ServerStats>> series_columns<ServerStats>() {
  using S = ServerStats;
  using D = ServerStatsTotals;
  // Follows the same ordering rule as the client table; "send_error" is the last name before "t".
  static constexpr SeriesColumn<S> columns[] = {
      {"decode_error", write_delta<S, &D::decode_error>},
      {"invalid_key", write_delta<S, &D::invalid_key>},
      {"n", write_record_count<S>},
      {"packets_received", write_delta<S, &D::packets_received>},
      {"packets_sent", write_delta<S, &D::packets_sent>},
      {"recv_error", write_delta<S, &D::recv_error>},
      {"restarts", write_restarts<S>},
      {"send_error", write_delta<S, &D::send_error>},
  };
  return columns;
}

// Writes column by column: one array per column, each with one value per bucket. Every array
// therefore has buckets.size() entries, and an empty series gives empty arrays.
template <class T>
void write_series_columns(std::string& out, const storage::Series<T>& series) {
  out += '{';
  for (const auto& column : series_columns<T>()) {
    json::append_key(out, column.name);
    out += '[';
    for (std::size_t i = 0; i < series.buckets.size(); ++i) {
      if (i != 0) out += ',';
      column.write(out, series.buckets[i]);
    }
    // Every column ends with a comma because "t" always follows.
    out += "],";
  }
  json::append_key(out, "t");
  out += '[';
  // Bucket i starts at from + i * bucket_ns. For example, with from at 10 s and a bucket_ns of 500
  // ms, bucket 3 writes 11.5.
  for (std::size_t i = 0; i < series.buckets.size(); ++i) {
    if (i != 0) out += ',';
    // Inside [from, to], so within 64 bits.
    append_seconds(out, static_cast<std::int64_t>(series.from + series.bucket_ns * i));
  }
  out += "]}";
}

}  // namespace

// The count key takes the caller's count, which may differ from metadata.count. The two timestamps
// are written only when metadata.count is nonzero.
void write_metadata_json(std::string& out, const storage::BufferMetadata& metadata,
                         std::size_t count) {
  out += '{';
  json::append_key(out, "capacity");
  json::append_uint(out, metadata.capacity);
  out += ',';
  json::append_key(out, "count");
  json::append_uint(out, count);
  out += ',';
  json::append_key(out, "max_sequence");
  json::append_uint(out, metadata.max_sequence);
  out += ',';
  json::append_key(out, "min_sequence");
  json::append_uint(out, metadata.min_sequence);
  if (metadata.count != 0) {
    out += ',';
    json::append_key(out, "newest_timestamp");
    json::append_string(out, nanos_to_rfc3339(metadata.newest_timestamp));
    out += ',';
    json::append_key(out, "oldest_timestamp");
    json::append_string(out, nanos_to_rfc3339(metadata.oldest_timestamp));
  }
  out += '}';
}

std::string format_query_result(const QueryResult& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, outcome::Records>) {
          // An empty record list returns the bare {"records":[]} with no metadata.
          if (r.records.size() == 0) return std::string(kNoRecords);
          std::string out = "{";
          json::append_key(out, "metadata");
          write_metadata_json(out, r.metadata, r.count);
          out += ',';
          json::append_key(out, "records");
          write_records(out, r.records);
          out += '}';
          return out;
        } else if constexpr (std::is_same_v<R, outcome::OutOfRange> ||
                             std::is_same_v<R, outcome::EmptyWindow>) {
          // Out-of-range and empty-window answers keep the buffer's metadata but report a count of
          // 0 and no records.
          return metadata_and_empty_records(r.metadata);
        } else if constexpr (std::is_same_v<R, outcome::NotFound>) {
          return std::string(kNoRecords);
        } else {
          // Any other alternative throws std::logic_error.
          precondition("format_query_result: Busy and StorageError are answered by the caller");
        }
      },
      result);
}

std::string format_changes_result(const ChangesResult& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, outcome::Matches>) {
          // The buffer's own count decides, not the number of matches: a
          // buffer with records but no match still describes itself.
          if (r.metadata.count == 0) return std::string(kNoRecords);
          std::string out = "{";
          json::append_key(out, "metadata");
          write_metadata_json(out, r.metadata, r.count);
          out += ',';
          json::append_key(out, "records");
          write_matches(out, r.records);
          out += '}';
          return out;
        } else if constexpr (std::is_same_v<R, outcome::NotFound>) {
          return std::string(kNoRecords);
        } else {
          precondition("format_changes_result: Busy and StorageError are answered by the caller");
        }
      },
      result);
}

std::string format_status_result(const StatusResult& result, std::string_view tag,
                                 std::string_view type) {
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, outcome::Found>) {
          // An empty buffer answers {}, the same as NotFound.
          if (r.metadata.count == 0) return "{}";
          // Copies the totals and adds tag and type. write_sorted then orders every key, so tag
          // and type land among the totals alphabetically.
          boost::json::object status = r.totals;
          status["tag"] = tag;
          status["type"] = type;
          std::string out = "{";
          json::append_key(out, "metadata");
          write_metadata_json(out, r.metadata, r.metadata.count);
          out += ',';
          json::append_key(out, "status");
          json::write_sorted(out, status);
          out += '}';
          return out;
        } else if constexpr (std::is_same_v<R, outcome::NotFound>) {
          return "{}";
        } else {
          precondition("format_status_result: Busy and StorageError are answered by the caller");
        }
      },
      result);
}

// Keys are written in ascending order by hand. from and to are left out for a series with no
// buckets, and metadata is written only when found carries it.
std::string format_series_result(const outcome::SeriesFound& found, std::string_view tag,
                                 std::string_view type) {
  return std::visit(
      [&](const auto& series) {
        std::string out = "{";
        json::append_key(out, "bucket_ns");
        // bucket_ns is 128-bit, so it is written with append_u128 rather than append_uint.
        append_u128(out, series.bucket_ns);
        out += ',';
        json::append_key(out, "buckets");
        json::append_uint(out, series.buckets.size());
        out += ',';
        json::append_key(out, "columns");
        write_series_columns(out, series);
        if (!series.buckets.empty()) {
          out += ',';
          json::append_key(out, "from");
          append_timestamp(out, series.from);
        }
        if (found.metadata) {
          out += ',';
          json::append_key(out, "metadata");
          write_metadata_json(out, *found.metadata, found.metadata->count);
        }
        out += ',';
        json::append_key(out, "tag");
        json::append_string(out, tag);
        if (!series.buckets.empty()) {
          out += ',';
          json::append_key(out, "to");
          append_timestamp(out, series.to);
        }
        out += ',';
        json::append_key(out, "type");
        json::append_string(out, type);
        out += '}';
        return out;
      },
      found.series);
}

// Each tag's entry is written with its keys in ascending order. count and last_insert come from
// the entry, and the rest comes from the overview variant it holds.
std::string format_overview_result(const outcome::OverviewFound& found, std::string_view type) {
  std::string out = "{";
  json::append_key(out, "count");
  json::append_uint(out, found.tags.size());
  out += ',';
  json::append_key(out, "tags");
  out += '[';
  bool first = true;
  for (const auto& entry : found.tags) {
    if (!first) out += ',';
    first = false;
    std::visit(
        [&](const auto& overview) {
          out += '{';
          json::append_key(out, "count");
          json::append_uint(out, entry.count);
          out += ',';
          json::append_key(out, "interval_ns");
          // An absent interval_ns is written as null.
          if (overview.interval_ns) {
            json::append_int(out, *overview.interval_ns);
          } else {
            out += "null";
          }
          out += ',';
          json::append_key(out, "last_insert");
          append_timestamp(out, entry.last_insert_ns);
          out += ',';
          json::append_key(out, "latest");
          write_record_json(out, overview.latest.data, entry.tag, overview.latest.sequence);
          out += ',';
          json::append_key(out, "sparkline");
          out += '[';
          // Sparkline points without a value are written as null, so each point keeps its slot.
          for (std::size_t i = 0; i < overview.sparkline.size(); ++i) {
            if (i != 0) out += ',';
            append_optional(out, overview.sparkline[i]);
          }
          out += "],";
          json::append_key(out, "tag");
          json::append_string(out, entry.tag);
          out += ',';
          json::append_key(out, "window");
          // The window totals go through totals_to_json and write_sorted, so their keys come out
          // in order.
          json::write_sorted(out, totals_to_json(overview.window));
          out += ',';
          json::append_key(out, "window_records");
          json::append_uint(out, overview.window_records);
          out += '}';
        },
        entry.overview);
  }
  out += "],";
  json::append_key(out, "type");
  json::append_string(out, type);
  out += ',';
  json::append_key(out, "window_secs");
  json::append_uint(out, found.window_secs);
  out += '}';
  return out;
}

// Any result other than Inserted throws std::logic_error. Inserted yields
// {"sequence":N,"status":"ok"}.
std::string format_collect_result(const CollectResult& result) {
  const auto* inserted = std::get_if<outcome::Inserted>(&result);
  if (inserted == nullptr) precondition("format_collect_result: only Inserted has a document");
  // Every report gets this answer: written directly, in one allocation.
  std::string out;
  out.reserve(48);
  out += R"({"sequence":)";
  json::append_uint(out, inserted->sequence);
  out += R"(,"status":"ok"})";
  return out;
}

// Tags are written in the order given, and count is the vector's size.
std::string format_list_tags(const std::vector<std::string>& tags, std::string_view type) {
  std::string out = "{";
  json::append_key(out, "count");
  json::append_uint(out, tags.size());
  out += ',';
  json::append_key(out, "tags");
  out += '[';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out += ',';
    json::append_string(out, tags[i]);
  }
  out += "],";
  json::append_key(out, "type");
  json::append_string(out, type);
  out += '}';
  return out;
}

}  // namespace kestrune::service
