#include "service/documents.hpp"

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

std::size_t record_bound(std::string_view tag) {
  return record_bound_without_tag + 6 * tag.size();  // worst case: every byte \u00xx
}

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

constexpr std::string_view kNoRecords = R"({"records":[]})";

std::string metadata_and_empty_records(const storage::BufferMetadata& metadata) {
  std::string out = "{";
  json::append_key(out, "metadata");
  write_metadata_json(out, metadata, 0);
  out += ",\"records\":[]}";
  return out;
}

[[noreturn]] void precondition(const char* what) {
  throw std::logic_error(what);
}

}  // namespace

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
          return metadata_and_empty_records(r.metadata);
        } else if constexpr (std::is_same_v<R, outcome::NotFound>) {
          return std::string(kNoRecords);
        } else {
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
          if (r.metadata.count == 0) return "{}";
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
