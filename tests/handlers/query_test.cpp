// The query endpoints over real HTTP against the whole application.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "models.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"

namespace {

using namespace kestrune::testing;
namespace json = kestrune::platform::json;

// Builds the JSON error body the endpoints answer with, serialized with sorted keys so it can be
// compared byte for byte with a response body.
std::string error_body(const std::string& message) {
  return json::serialize_sorted(boost::json::object{{"error", message}});
}

// Checks status, content type and the exact body. The context is streamed into each failed
// expectation, so a failing table row or loop case names its own target.
void expect_json(const RawResponse& res, int status, const std::string& body,
                 const std::string& context) {
  EXPECT_EQ(res.status, status) << context;
  EXPECT_EQ(res.header("content-type"), "application/json") << context;
  EXPECT_EQ(res.body, body) << context;
}

// The ten client reports of "probe-1" every fixture test starts with: report
// i is sent at second i with the counter `sent` at i², so the increase of
// `sent` over report i's predecessor is 2i − 1.
constexpr int kReports = 10;

std::string report(int i) {
  // The multiplication is done in 64 bits after the cast. For example, report(4) carries sent = 16
  // at second 4.
  return client_payload("probe-1", i, static_cast<std::uint64_t>(i) * i);
}

// The metadata block of that buffer (capacity 16, sequences 0 to 9).
std::string metadata(std::size_t count) {
  // Only the count varies with the query. The other keys are fixed by the fixture: the timestamps
  // are seconds 0 and 9 of the oldest and newest report. Keys are in alphabetical order to match
  // the sorted serialization of the responses.
  return R"({"capacity":16,"count":)" + std::to_string(count) +
         R"(,"max_sequence":9,"min_sequence":0,"newest_timestamp":"2024-01-01T00:00:09.000000000Z",)"
         R"("oldest_timestamp":"2024-01-01T00:00:00.000000000Z"})";
}

// {"metadata":...,"records":[...]} with the given reports, by sequence.
std::string records_doc(std::size_t count, std::initializer_list<int> sequences) {
  // The count is a separate argument because the metadata counts the records returned, not the
  // sequences in the buffer. Records appear in the order the sequences are listed. Each one is
  // rebuilt from the same report(s) payload that SetUp posted.
  std::string out = R"({"metadata":)" + metadata(count) + R"(,"records":[)";
  bool first = true;
  for (int s : sequences) {
    if (!first) out += ',';
    first = false;
    out += record_json(report(s), static_cast<std::uint64_t>(s));
  }
  return out + "]}";
}

// Same layout as records_doc, but record_json gets 2s − 1 as a third argument. That is the
// increase of sent over report s − 1; for example, s = 6 gives 36 − 25 = 11.
std::string changes_doc(std::size_t count, std::initializer_list<int> sequences) {
  std::string out = R"({"metadata":)" + metadata(count) + R"(,"records":[)";
  bool first = true;
  for (int s : sequences) {
    if (!first) out += ',';
    first = false;
    out += record_json(report(s), static_cast<std::uint64_t>(s),
                       static_cast<std::uint64_t>(2 * s - 1));
  }
  return out + "]}";
}

// The answer for a buffer that holds records but none that match the query: metadata with count 0
// and an empty list. An unknown tag instead gets only {"records":[]}.
const std::string kEmptyWindow = R"({"metadata":)" + metadata(0) + R"(,"records":[]})";

// Each test gets a fresh AppServer with the ten reports of probe-1 already posted, so sequences 0
// to 9 exist at seconds 0 to 9.
class QueryEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT stops the test at the first post that is not accepted with 202, and the streamed
    // index names that report.
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(app.post(report(i)).status, 202) << i;
  }

  // Every row must answer 200 with exactly the given body. The target doubles as the failure
  // context.
  void expect_table(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [target, body] : cases) expect_json(app.get(target), 200, body, target);
  }

  AppServer app;
};

// Without a limit, latest and oldest return a single record. A limit of %2B2 decodes to "+2" and
// is read as 2. A limit of 1000000 is accepted and yields all ten. Records always come back in
// ascending sequence order, even from latest.
TEST_F(QueryEndpoints, NewestOldestAndDump) {
  const std::string q = "?tag=probe-1&type=client";
  expect_table({
      // The metadata counts the records returned, not the buffer's.
      {"/api/v1/latest" + q + "&limit=3", records_doc(3, {7, 8, 9})},
      {"/api/v1/latest" + q, records_doc(1, {9})},
      {"/api/v1/latest" + q + "&limit=%2B2", records_doc(2, {8, 9})},
      {"/api/v1/latest" + q + "&limit=1000000", records_doc(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"/api/v1/oldest" + q + "&limit=2", records_doc(2, {0, 1})},
      {"/api/v1/oldest" + q, records_doc(1, {0})},
      {"/api/v1/dump" + q, records_doc(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
  });
}

// A forward query from 4 includes the anchor (4, 5, 6). A backward query also includes the anchor,
// but lists the result ascending: limit 2 from 4 gives 3 and 4.
TEST_F(QueryEndpoints, SequenceAnchors) {
  const std::string q = "/api/v1/sequence?tag=probe-1&type=client";
  expect_table({
      {q + "&seq=4&limit=3", records_doc(3, {4, 5, 6})},
      {q + "&seq=4&limit=2&direction=backward", records_doc(2, {3, 4})},
      {q + "&seq=4&direction=forward", records_doc(1, {4})},
      // An anchor past the newest record: nothing at it with limit 1, the
      // nearest end with a larger limit.
      {q + "&seq=100", kEmptyWindow},
      {q + "&seq=100&limit=5", records_doc(1, {9})},
  });
}

// Both window bounds are inclusive: 3 to 5 with limit 10 gives 3, 4 and 5, and from equal to to
// still returns record 3. The default limit is 1, taking the first record in the window. Backward
// with limit 2 gives the newest two, 4 and 5, listed ascending. Without from or to, the whole
// buffer is the window.
TEST_F(QueryEndpoints, TimeWindows) {
  const std::string q = "/api/v1/range?tag=probe-1&type=client";
  const std::string from3 = "&from=2024-01-01T00:00:03Z";
  expect_table({
      {q + from3 + "&to=2024-01-01T00:00:05Z", records_doc(1, {3})},
      {q + from3 + "&to=2024-01-01T00:00:05Z&limit=10", records_doc(3, {3, 4, 5})},
      {q + from3 + "&to=2024-01-01T00:00:05Z&limit=2&direction=backward", records_doc(2, {4, 5})},
      {q + from3 + "&to=2024-01-01T00:00:03Z&limit=5", records_doc(1, {3})},
      {q + "&limit=2&direction=backward", records_doc(2, {8, 9})},
      // Nothing in the window of a buffer that holds records: its metadata, count 0.
      {q + "&from=2024-01-01T01:00:00Z", kEmptyWindow},
      {q + "&event=final", kEmptyWindow},
      // A '+' in an offset must be sent escaped.
      {q + "&from=2024-01-01T00:00:03%2B00:00&to=2024-01-01T00:00:03Z", records_doc(1, {3})},
  });

  // A query suffix appended to the range target, and the error message the 400 answer must carry.
  struct Refused {
    std::string query;
    std::string message;
  };
  // Where the message comes from a validator (rfc3339_to_nanos, validate_event), the expected text
  // is taken from that same call rather than written out.
  const Refused refused[] = {
      {"&from=2024-01-01T00:00:05Z&to=2024-01-01T00:00:04Z",
       "'from' (2024-01-01T00:00:05Z) must not be after 'to' (2024-01-01T00:00:04Z)"},
      // Percent escapes are decoded before the texts are quoted.
      {"&from=2024-01-01T00:00:05%2B00:00&to=2024-01-01T00:00:04Z",
       "'from' (2024-01-01T00:00:05+00:00) must not be after 'to' (2024-01-01T00:00:04Z)"},
      // An unescaped '+' arrives as a space.
      {"&from=2024-01-01T00:00:03+00:00",
       kestrune::rfc3339_to_nanos("2024-01-01T00:00:03 00:00").error()},
      {"&event=periodic", kestrune::validate_event("periodic").error()},
      {"&direction=Forward", "invalid direction 'Forward': must be 'forward' or 'backward'"},
      // from is checked before the type.
      {"&from=soon&type=x", kestrune::rfc3339_to_nanos("soon").error()},
  };
  // The last case carries its own type, so it is appended to a base without one. Every other case
  // gets the type from q.
  for (const auto& r : refused) {
    // A repeated type would be a decoding error; the last case replaces it.
    std::string target = r.query.find("&type=") == std::string::npos
                             ? q + r.query
                             : "/api/v1/range?tag=probe-1" + r.query;
    expect_json(app.get(target), 400, error_body(r.message), target);
  }
}

// The increases of sent are 1, 3, 5 … 17 for reports 1 to 9. min_delta 10 keeps 11, 13, 15 and 17
// (reports 6 to 9) but not 9 at report 5. The default query returns report 1, the first increase.
// Report 0 has no predecessor and never appears. Inside seconds 5 to 6, the increases 9 and 11
// both pass min_delta 2.
TEST_F(QueryEndpoints, CounterChanges) {
  const std::string q = "/api/v1/changes?tag=probe-1&type=client&field=sent";
  expect_table({
      {q + "&min_delta=10&limit=10", changes_doc(4, {6, 7, 8, 9})},
      {q, changes_doc(1, {1})},
      {q + "&limit=2&direction=backward", changes_doc(2, {8, 9})},
      {q + "&min_delta=2&from=2024-01-01T00:00:05Z&to=2024-01-01T00:00:06Z&limit=9",
       changes_doc(2, {5, 6})},
      // No match in a buffer that holds records: the metadata stays.
      {q + "&min_delta=1000", kEmptyWindow},
  });

  // The client field names in the exact order the error message lists them.
  const std::string client_fields =
      "sent, received, lost, reordered, duplicated, send_error, recv_error, "
      "icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/api/v1/changes?tag=probe-1&type=client&field=rtt_avg_ns",
       "invalid field 'rtt_avg_ns': valid client fields are: " + client_fields},
      {"/api/v1/changes?tag=probe-1&type=server&field=rtt_avg_ns",
       "invalid field 'rtt_avg_ns': valid server fields are: packets_received, packets_sent, "
       "invalid_key, decode_error, recv_error, send_error"},
      // The type is checked before the field.
      {"/api/v1/changes?tag=probe-1&type=Client&field=rtt_avg_ns",
       "invalid type 'Client': must be 'client' or 'server'"},
      {q + "&min_delta=0", "min_delta must be a positive integer"},
      {q + "&limit=abc", "limit must be a positive integer"},
      {q + "&direction=sideways", "invalid direction 'sideways': must be 'forward' or 'backward'"},
  };
  // Each refusal is a JSON 400 from the service, unlike the decode errors tested below.
  for (const auto& [target, message] : refused) {
    expect_json(app.get(target), 400, error_body(message), target);
  }
}

// The status is checked against totals_to_json of the expected totals, with tag and type added and
// serialized sorted. Tags for server are an empty list with count 0, since only client reports
// were posted.
TEST_F(QueryEndpoints, StatusAndTags) {
  kestrune::ClientStatsTotals totals;
  // The increases 1 + 3 + … + 17 sum to 81.
  totals.sent = 81;  // 9² − 0², every interval counted once
  auto status = kestrune::totals_to_json(totals);
  status["tag"] = "probe-1";
  status["type"] = "client";
  expect_table({
      {"/api/v1/status?tag=probe-1&type=client", R"({"metadata":)" + metadata(kReports) +
                                                     R"(,"status":)" +
                                                     json::serialize_sorted(status) + "}"},
      {"/api/v1/tags?type=client", R"({"count":1,"tags":["probe-1"],"type":"client"})"},
      {"/api/v1/tags?type=server", R"({"count":0,"tags":[],"type":"server"})"},
  });
}

// All of these answer 200. Record endpoints return a list without metadata, since there is no
// buffer to describe, and status returns an empty object.
TEST_F(QueryEndpoints, UnknownTagIsAnEmptyAnswerNotAnError) {
  const std::string q = "?tag=nobody&type=client";
  const std::string none = R"({"records":[]})";
  expect_table({
      {"/api/v1/latest" + q, none},
      {"/api/v1/oldest" + q, none},
      {"/api/v1/sequence" + q + "&seq=0", none},
      {"/api/v1/range" + q, none},
      {"/api/v1/changes" + q + "&field=sent", none},
      {"/api/v1/dump" + q, none},
      {"/api/v1/status" + q, "{}"},
      // A malformed tag is simply not found either.
      {"/api/v1/latest?tag=no%20such%20tag!&type=client", none},
  });
}

// Every endpoint, tags included, rejects the type with the same JSON 400. The case matters: CLIENT
// is refused.
TEST_F(QueryEndpoints, InvalidTypeOnEveryEndpoint) {
  const std::string q = "?tag=probe-1&type=CLIENT";
  for (const std::string& target : std::vector<std::string>{
           "/api/v1/tags?type=CLIENT", "/api/v1/latest" + q, "/api/v1/oldest" + q,
           "/api/v1/sequence" + q + "&seq=0", "/api/v1/status" + q, "/api/v1/range" + q,
           "/api/v1/changes" + q + "&field=sent", "/api/v1/dump" + q}) {
    expect_json(app.get(target), 400,
                error_body("invalid type 'CLIENT': must be 'client' or 'server'"), target);
  }
}

// These fail before any handler runs, and the answer is plain text rather than JSON. With both tag
// and type missing, tag is reported. A limit of -1 fails on the digit, not the sign.
// 18446744073709551616 is 2⁶⁴, one past the largest 64-bit unsigned value.
TEST_F(QueryEndpoints, QueryStringsThatDoNotDecodeAreRefusedInPlainText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/latest?type=client", "missing field `tag`"},
      {"/api/v1/latest?tag=probe-1", "missing field `type`"},
      {"/api/v1/latest", "missing field `tag`"},
      {"/api/v1/tags", "missing field `type`"},
      {"/api/v1/sequence?tag=probe-1&type=client", "missing field `seq`"},
      {"/api/v1/changes?tag=probe-1&type=client", "missing field `field`"},
      {"/api/v1/latest?tag=probe-1&type=client&limit=1&limit=2", "duplicate field `limit`"},
      {"/api/v1/range?tag=probe-1&type=client&tag=x", "duplicate field `tag`"},
      {"/api/v1/latest?tag=probe-1&type=client&limit=abc", "limit: invalid digit found in string"},
      {"/api/v1/oldest?tag=probe-1&type=client&limit=-1", "limit: invalid digit found in string"},
      {"/api/v1/latest?tag=probe-1&type=client&limit=",
       "limit: cannot parse integer from empty string"},
      {"/api/v1/sequence?tag=probe-1&type=client&seq=-1", "seq: invalid digit found in string"},
      {"/api/v1/sequence?tag=probe-1&type=client&seq=18446744073709551616",
       "seq: number too large to fit in target type"},
      // The first problem in the query is the one reported.
      {"/api/v1/latest?limit=x&limit=y", "limit: invalid digit found in string"},
  };
  for (const auto& [target, description] : cases) {
    auto res = app.get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << target;
    // Each body is the fixed prefix followed by the decoder's description.
    EXPECT_EQ(res.body, "Failed to deserialize query string: " + description) << target;
  }
}

// On latest, limit=abc is a plain-text decode error (previous test); on range it reaches the
// service and gets this JSON message.
TEST_F(QueryEndpoints, LimitRules) {
  const std::string q = "?tag=probe-1&type=client";
  const std::string positive = error_body("limit must be a positive integer");
  // Range and changes read the limit as text: a non-number is the service's error.
  expect_json(app.get("/api/v1/range" + q + "&limit=abc"), 400, positive, "range abc");
  // Zero decodes everywhere and is refused by the service everywhere.
  for (const std::string& target : std::vector<std::string>{
           "/api/v1/latest" + q + "&limit=0", "/api/v1/oldest" + q + "&limit=0",
           "/api/v1/sequence" + q + "&seq=0&limit=0", "/api/v1/range" + q + "&limit=0",
           "/api/v1/changes" + q + "&field=sent&limit=0"}) {
    expect_json(app.get(target), 400, positive, target);
  }
  // Unknown parameters are ignored.
  expect_json(app.get("/api/v1/latest" + q + "&verbose=1&limit=1"), 200, records_doc(1, {9}),
              "unknown parameter");
}

// With a maximum of 1000, a limit of 1000 passes and 1001 is refused on every endpoint that takes
// a limit. The message quotes both numbers and names the configuration key.
TEST(QueryLimits, MaximumLimitIsInclusive) {
  auto config = test_config();
  config.max_query_limit = 1000;
  AppServer app(config);
  // A single record is enough for the limit=1000 queries to answer 200.
  ASSERT_EQ(app.post(client_payload("probe-1", 0)).status, 202);
  const std::string too_many =
      error_body("limit 1001 exceeds maximum 1000 (configure endpoints.max_query_limit to raise)");
  const std::string q = "?tag=probe-1&type=client";
  for (const std::string& endpoint : std::vector<std::string>{
           "/api/v1/latest" + q, "/api/v1/oldest" + q, "/api/v1/sequence" + q + "&seq=0",
           "/api/v1/range" + q, "/api/v1/changes" + q + "&field=sent"}) {
    EXPECT_EQ(app.get(endpoint + "&limit=1000").status, 200) << endpoint;
    expect_json(app.get(endpoint + "&limit=1001"), 400, too_many, endpoint);
  }
  // The limit is checked before the type on latest.
  expect_json(app.get("/api/v1/latest?tag=probe-1&type=x&limit=0"), 400,
              error_body("limit must be a positive integer"), "limit before type");
}

// Handler logs at debug level go as JSON into captured. The inner block ends the AppServer's life
// before the default log settings are restored below.
TEST(SequenceEndpoint, DirectionIsReadBeforeTheService) {
  std::string captured;
  {
    kestrune::log::Settings settings;
    settings.format = kestrune::log::Format::Json;
    settings.filter = "kestrune::handlers=debug";
    settings.out = &captured;
    kestrune::log::init(settings);
    AppServer app;
    const std::string q = "/api/v1/sequence?tag=probe-1&type=client&seq=0";
    const std::string up = error_body("invalid direction 'up': must be 'forward' or 'backward'");
    // An invalid direction is refused before any limit check. The second request shows this holds
    // even with a limit of 0.
    expect_json(app.get(q + "&direction=up"), 400, up, "direction");
    // The direction wins over a limit the service would refuse.
    expect_json(app.get(q + "&direction=up&limit=0"), 400, up, "direction and limit");
    expect_json(app.get(q + "&limit=0"), 400, error_body("limit must be a positive integer"),
                "limit");
  }
  // Detaches the log output from captured, a local that ends with this test.
  kestrune::log::init(kestrune::log::Settings{});
  // Only the service's refusal is logged as an error of the endpoint.
  std::size_t errors = 0;
  // Counts non-overlapping occurrences by resuming the search one character past each match.
  for (std::size_t at = 0; (at = captured.find("GET /sequence error", at)) != std::string::npos;
       ++at) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << captured;
  // The raw string needs the x delimiter because the pattern contains )". The logged parameters
  // show Some("up") for the requests that carried a direction and None for the one that did not.
  EXPECT_NE(captured.find(R"x("params.direction":"Some(\"up\")")x"), std::string::npos) << captured;
  EXPECT_NE(captured.find(R"("params.direction":"None")"), std::string::npos) << captured;
}

// Every endpoint that reaches the client storage, with its arguments.
std::vector<std::string> client_storage_requests() {
  const std::string q = "?tag=probe-1&type=client";
  // All arguments are valid, so each request gets past validation and on to the storage.
  return {"/api/v1/tags?type=client",
          "/api/v1/latest" + q,
          "/api/v1/oldest" + q,
          "/api/v1/sequence" + q + "&seq=0",
          "/api/v1/status" + q,
          "/api/v1/range" + q,
          "/api/v1/changes" + q + "&field=sent",
          "/api/v1/dump" + q};
}

// Runs twice: with retry_after_secs 5, each 503 carries retry-after: 5; with 0, the header is
// absent. A channel of size 1 and a stalled storage let one occupied request fill the queue. Every
// query endpoint and the POST are then refused.
TEST(Overload, EveryEndpointAnswers503WithTheRetryHint) {
  for (std::uint64_t retry : {5u, 0u}) {
    auto config = test_config();
    config.handler_channel_size = 1;
    config.retry_after_secs = retry;
    AppServer app(config, Storage::Stalled);
    app.occupy_client_requests(1);  // the storage's queue is now full

    std::vector<RawResponse> answers;
    for (const auto& target : client_storage_requests()) answers.push_back(app.get(target));
    // Ingestion goes through the same storage queue, so it is refused the same way.
    answers.push_back(app.post(client_payload("probe-1", 0)));
    for (const auto& res : answers) {
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.body, error_body("server overloaded"));
      EXPECT_EQ(res.header("content-type"), "application/json");
      if (retry == 0) {
        EXPECT_FALSE(res.header("retry-after"));
      } else {
        EXPECT_EQ(res.header("retry-after"), "5");
      }
    }
    // Validation still answers at once: nothing is sent to the storage.
    EXPECT_EQ(app.get("/api/v1/latest?tag=x&type=client&limit=0").status, 400);
  }
}

// Once the storage is killed, every query and both kinds of POST answer 500 with a fixed message
// and no retry hint.
TEST(StorageGone, EveryEndpointAnswers500) {
  AppServer app;
  ASSERT_EQ(app.post(client_payload("probe-1", 0)).status, 202);
  app.kill_storage();
  std::vector<RawResponse> answers;
  for (const auto& target : client_storage_requests()) answers.push_back(app.get(target));
  answers.push_back(app.post(client_payload("probe-1", 1)));
  answers.push_back(app.post(server_payload("probe-1", 1)));
  for (const auto& res : answers) {
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, error_body("internal storage error"));
    EXPECT_FALSE(res.header("retry-after"));
  }
  // Arguments are still checked first.
  EXPECT_EQ(app.get("/api/v1/tags?type=nope").status, 400);
}

// With dump disabled, the route does not exist: a bare 404 with an empty body, while the other
// query routes still answer.
TEST(DumpEndpoint, NotRoutedWhenDisabled) {
  auto config = test_config();
  config.dump_enabled = false;
  AppServer app(config);
  ASSERT_EQ(app.post(client_payload("probe-1", 0)).status, 202);
  auto res = app.get("/api/v1/dump?tag=probe-1&type=client");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(app.get("/api/v1/latest?tag=probe-1&type=client").status, 200);
}

}  // namespace

// Service logs at debug level go into captured. Nine requests reach the storage: two posts, six
// queries and the dump after the kill. Each is expected to leave exactly one line. The refused
// limit=0 request leaves none.
TEST(ServiceLog, OneDebugLinePerOutcome) {
  std::string captured;
  {
    kestrune::log::Settings settings;
    settings.format = kestrune::log::Format::Json;
    settings.filter = "kestrune::service=debug";
    settings.out = &captured;
    kestrune::log::init(settings);
    AppServer app;
    const std::string q = "?tag=probe-1&type=client";
    ASSERT_EQ(app.post(client_payload("probe-1", 0)).status, 202);
    ASSERT_EQ(app.post(client_payload("probe-1", 1, 5)).status, 202);
    app.get("/api/v1/latest" + q + "&limit=2");
    app.get("/api/v1/oldest?tag=nobody&type=client");
    // Only sequences 0 and 1 exist, so 7 is out of range.
    app.get("/api/v1/sequence" + q + "&seq=7");
    app.get("/api/v1/range" + q + "&event=final");
    app.get("/api/v1/changes" + q + "&field=sent");
    app.get("/api/v1/tags?type=client");
    app.get("/api/v1/latest" + q + "&limit=0");  // validation: the service logs nothing
    // After the kill, the dump's line is the dispatcher's closed-channel message rather than a
    // query result.
    app.kill_storage();
    app.get("/api/v1/dump" + q);
  }
  kestrune::log::init(kestrune::log::Settings{});
  const char* expected[] = {
      R"("message":"Record inserted successfully","tag":"probe-1","sequence":1})",
      R"("message":"Latest query succeeded","tag":"probe-1","count":2})",
      R"("message":"Oldest query: tag not found","tag":"nobody"})",
      R"("message":"Sequence query: out of range","tag":"probe-1","sequence":7})",
      R"("message":"Time range query: no matches inside window","tag":"probe-1"})",
      R"("message":"Changes query succeeded","tag":"probe-1","field":"sent","min_delta":1,"count":1})",
      R"("message":"GET /tags succeeded","count":1})",
      R"("message":"Dispatcher channel closed"})",
  };
  // Each fragment has to appear somewhere in the output. Only the posted record with sequence 1 is
  // checked by text.
  for (const char* line : expected) EXPECT_NE(captured.find(line), std::string::npos) << line;
  // One line per request that reached the storage, and none for the refused limit.
  std::size_t lines = 0;
  // The line count is the number of newline characters; the expected 9 matches the nine storage
  // requests.
  for (char c : captured) lines += c == '\n';
  EXPECT_EQ(lines, 9u) << captured;
}
