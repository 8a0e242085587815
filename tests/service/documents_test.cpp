/*
 * Tests the JSON documents built from service outcomes by comparing exact text. buffer_of builds
 * buffer metadata, and metadata_text writes the matching expected metadata block. record_text uses
 * the same write_record_json the formatters use, so the tests check how documents are assembled
 * rather than how a single record is written. Keys come out sorted, which is checked by
 * re-serializing with serialize_sorted. Refusal outcomes have no document.
 */
#include "service/documents.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "models.hpp"
#include "platform/json.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::service;
using storage::BufferMetadata;
using storage::ChangeMatch;
using storage::Record;

constexpr std::int64_t t0 = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z

// An empty buffer sets only the capacity. For n records, sequences run from 4 to 3 + n, so
// buffer_of(6) covers 4..9. The timestamps are t0 and t0 plus 1.5 s.
BufferMetadata buffer_of(std::size_t count) {
  BufferMetadata m;
  m.capacity = 16;
  if (count == 0) return m;
  m.min_sequence = 4;
  m.max_sequence = 4 + count - 1;
  m.count = count;
  m.oldest_timestamp = t0;
  m.newest_timestamp = t0 + 1'500'000'000;
  return m;
}

// The metadata block as the contract spells it out, for a buffer holding records.
std::string metadata_text(std::size_t count, std::size_t buffer_count) {
  // count is the number written as the document's count; buffer_count sets max_sequence. For
  // example, metadata_text(2, 6) gives count 2 and max_sequence 9.
  return R"({"capacity":16,"count":)" + std::to_string(count) + R"(,"max_sequence":)" +
         std::to_string(4 + buffer_count - 1) +
         R"(,"min_sequence":4,"newest_timestamp":"2024-01-01T00:00:01.500000000Z",)"
         R"("oldest_timestamp":"2024-01-01T00:00:00.000000000Z"})";
}

ClientStats client(std::uint64_t sent) {
  ClientStats r;
  r.timestamp = t0;
  r.uptime_ms = 10;
  r.sent = sent;
  return r;
}

ServerStats server(std::uint64_t decode_error) {
  ServerStats r;
  r.timestamp = t0;
  r.decode_error = decode_error;
  return r;
}

template <class T>
std::string record_text(const T& r, std::uint64_t sequence,
                        std::optional<std::uint64_t> delta = std::nullopt) {
  std::string out;
  write_record_json(out, r, "probe-1", sequence, delta);
  return out;
}

TEST(Documents, RecordsDocumentCountsTheRecordsReturned) {
  std::vector<Record<ClientStats>> records{{8, client(1)}, {9, client(2)}};
  // Two records from a six-record buffer: the metadata reports count 2, the records returned,
  // while max_sequence still follows the buffer.
  QueryResult result = outcome::Records{RecordList{"probe-1", records}, 2, buffer_of(6)};
  EXPECT_EQ(format_query_result(result), R"({"metadata":)" + metadata_text(2, 6) +
                                             R"(,"records":[)" + record_text(client(1), 8) + "," +
                                             record_text(client(2), 9) + "]}");
}

TEST(Documents, RecordsDocumentWithoutRecords) {
  // NotFound, and Records with nothing returned, give a bare records array. OutOfRange and
  // EmptyWindow keep the metadata with count 0.
  const std::string empty = R"({"records":[]})";
  const std::string zero_count = R"({"metadata":)" + metadata_text(0, 6) + R"(,"records":[]})";
  EXPECT_EQ(format_query_result(outcome::NotFound{}), empty);
  EXPECT_EQ(format_query_result(outcome::Records{RecordList{"probe-1", {}}, 0, buffer_of(6)}),
            empty);
  EXPECT_EQ(format_query_result(outcome::OutOfRange{buffer_of(6)}), zero_count);
  EXPECT_EQ(format_query_result(outcome::EmptyWindow{buffer_of(6)}), zero_count);
}

TEST(Documents, MetadataOfAnEmptyBufferHasNoTimestamps) {
  std::string out;
  write_metadata_json(out, buffer_of(0), 0);
  // An empty buffer's metadata has no timestamp keys.
  EXPECT_EQ(out, R"({"capacity":16,"count":0,"max_sequence":0,"min_sequence":0})");
}

TEST(Documents, ChangeRecordsCarryDeltaInItsSortedPlace) {
  // One match at sequence 9 with a delta of 5.
  std::vector<ChangeMatch<ClientStats>> client_matches{{{9, client(7)}, 5}};
  ChangesResult client_result =
      outcome::Matches{ChangeList{"probe-1", client_matches}, 1, buffer_of(6)};
  const std::string client_doc = format_changes_result(client_result);
  EXPECT_EQ(client_doc, R"({"metadata":)" + metadata_text(1, 6) + R"(,"records":[)" +
                            record_text(client(7), 9, 5) + "]}");
  // In a client record "delta" sorts first of all keys.
  EXPECT_NE(client_doc.find(R"("records":[{"delta":5,"duplicated":)"), std::string::npos);

  // In a server record, "delta" sorts between "decode_error" and "event".
  std::vector<ChangeMatch<ServerStats>> server_matches{{{4, server(3)}, 2}};
  ChangesResult server_result =
      outcome::Matches{ChangeList{"probe-1", server_matches}, 1, buffer_of(1)};
  const std::string server_doc = format_changes_result(server_result);
  EXPECT_NE(server_doc.find(R"("decode_error":3,"delta":2,"event":)"), std::string::npos);
  EXPECT_EQ(platform::json::serialize_sorted(boost::json::parse(server_doc)), server_doc);
}

TEST(Documents, ChangesDocumentTestsTheBuffersOwnCount) {
  // Records but no match: the metadata stays, with count 0.
  EXPECT_EQ(format_changes_result(outcome::Matches{ChangeList{"probe-1", {}}, 0, buffer_of(3)}),
            R"({"metadata":)" + metadata_text(0, 3) + R"(,"records":[]})");
  EXPECT_EQ(format_changes_result(outcome::Matches{ChangeList{"probe-1", {}}, 0, buffer_of(0)}),
            R"({"records":[]})");
  EXPECT_EQ(format_changes_result(outcome::NotFound{}), R"({"records":[]})");
}

TEST(Documents, StatusDocument) {
  ClientStatsTotals totals;
  totals.sent = 12;
  totals.icmp_port_unreachable = 3;
  StatusResult found = outcome::Found{totals_to_json(totals), buffer_of(5)};
  const std::string doc = format_status_result(found, "probe-1", "client");
  // Everything before the "status" key is exactly the metadata. Its count of 5 comes from the
  // buffer.
  EXPECT_EQ(doc.substr(0, doc.find(R"(,"status")")), R"({"metadata":)" + metadata_text(5, 5));
  // Counters, tag and type in one sorted run: "tag" and "type" land after "sent".
  EXPECT_NE(doc.find(R"("sent":12,"tag":"probe-1","type":"client"})"), std::string::npos);
  EXPECT_EQ(platform::json::serialize_sorted(boost::json::parse(doc)), doc);

  // Totals over an empty buffer still give "{}".
  EXPECT_EQ(format_status_result(outcome::Found{totals_to_json(totals), buffer_of(0)}, "probe-1",
                                 "client"),
            "{}");
  EXPECT_EQ(format_status_result(outcome::NotFound{}, "x", "server"), "{}");
}

TEST(Documents, CollectAndTagListDocuments) {
  // The sequence acknowledged on insert appears with the "ok" status.
  EXPECT_EQ(format_collect_result(outcome::Inserted{41}), R"({"sequence":41,"status":"ok"})");
  EXPECT_EQ(format_list_tags({}, "server"), R"({"count":0,"tags":[],"type":"server"})");
  // Tags keep the order given.
  EXPECT_EQ(format_list_tags({"zeta", "alpha"}, "client"),
            R"({"count":2,"tags":["zeta","alpha"],"type":"client"})");
}

TEST(Documents, RefusalsHaveNoDocument) {
  // These outcomes cannot be formatted: each formatter throws std::logic_error for them instead of
  // writing text.
  EXPECT_THROW(format_query_result(outcome::Busy{}), std::logic_error);
  EXPECT_THROW(format_changes_result(outcome::StorageError{}), std::logic_error);
  EXPECT_THROW(format_status_result(outcome::Busy{}, "t", "client"), std::logic_error);
  EXPECT_THROW(format_collect_result(outcome::CapacityExceeded{"t"}), std::logic_error);
}

}  // namespace
