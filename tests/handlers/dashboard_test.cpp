// The dashboard over real HTTP against the whole application: its two query
// endpoints and the page's own routes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"
#include "ui/assets.hpp"
#include "ui/routes.hpp"

namespace {

using namespace kestrune::testing;
namespace json = kestrune::platform::json;

// Because boost::json::object keeps keys in parse order, re-serializing it reproduces the body's
// order; comparing that with serialize_sorted therefore checks the service sorted its keys. Status
// and content type are checked too before the top object is returned.
boost::json::object parse_sorted(const RawResponse& res) {
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json");
  const auto value = boost::json::parse(res.body);
  EXPECT_EQ(json::serialize_sorted(value), boost::json::serialize(value))
      << "keys in ascending order";
  return value.as_object();
}

// Maps null entries to 999999 so an expected vector can state nulls among unsigned counts.
std::vector<std::uint64_t> column(const boost::json::object& doc, const char* name) {
  std::vector<std::uint64_t> out;
  for (const auto& v : doc.at("columns").at(name).as_array()) {
    out.push_back(v.is_null() ? 999'999 : v.to_number<std::uint64_t>());
  }
  return out;
}

// Ten client reports of "probe-1", one a second from 00:00:00 with `sent` at
// i² (so +2i−1 each), and a restart at second 6; one server report.
class DashboardQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      std::string payload = client_payload("probe-1", i, static_cast<std::uint64_t>(i) * i);
      if (i == 6) {
        // The i = 6 record carries "uptime_ms":7000, a 16-character text replaced by an uptime of
        // 1; the drop below the previous uptime makes the series count a restart there.
        const auto at = payload.find("\"uptime_ms\":7000");
        payload.replace(at, 16, "\"uptime_ms\":1");
      }
      ASSERT_EQ(app.post(payload).status, 202) << i;
    }
    // Adds a second client tag with one record and a server tag whose third argument, 7, later
    // shows as decode_error.
    ASSERT_EQ(app.post(client_payload("probe-2", 3, 4)).status, 202);
    ASSERT_EQ(app.post(server_payload("srv-1", 2, 7)).status, 202);
  }

  AppServer app;
};

TEST_F(DashboardQueries, SeriesBucketsTheRangeWithDeltasAndRestarts) {
  const auto doc = parse_sorted(app.get("/api/v1/series?type=client&tag=probe-1&points=5"));
  EXPECT_EQ(doc.at("buckets"), 5);
  // The range from 0 s to 9 s inclusive spans 9 s + 1 ns. Split into 5 buckets and rounded up to
  // whole seconds, that gives 2 s each.
  EXPECT_EQ(doc.at("bucket_ns"), 2'000'000'000);  // 9 s + 1 ns in 5, whole seconds
  EXPECT_EQ(doc.at("from"), "2024-01-01T00:00:00.000000000Z");
  EXPECT_EQ(doc.at("to"), "2024-01-01T00:00:09.000000000Z");
  EXPECT_EQ(doc.at("metadata").at("count"), 10);
  EXPECT_EQ(doc.at("tag"), "probe-1");
  EXPECT_EQ(column(doc, "n"), (std::vector<std::uint64_t>{2, 2, 2, 2, 2}));
  // Seconds 0-1, 2-3, 4-5, 6-7, 8-9: 1, 3+5, 7+9, (restart)+13, 15+17.
  EXPECT_EQ(column(doc, "sent"), (std::vector<std::uint64_t>{1, 8, 16, 13, 32}));
  // Only the bucket holding second 6 counts a restart.
  EXPECT_EQ(column(doc, "restarts"), (std::vector<std::uint64_t>{0, 0, 0, 1, 0}));
  // Client payloads here carry no round-trip times, so every median is null.
  EXPECT_EQ(column(doc, "rtt_p50_ns"), std::vector<std::uint64_t>(5, 999'999));  // all null
  const auto& t = doc.at("columns").at("t").as_array();
  ASSERT_EQ(t.size(), 5u);
  // 1704067200 is the Unix second of the "from" instant, 2024-01-01T00:00:00Z.
  EXPECT_EQ(t[0], 1704067200);
  // The starts are exact decimals in the text.
  const auto raw = app.get("/api/v1/series?type=client&tag=probe-1&points=5").body;
  // Parsing would accept an exponent form such as 1.7040672E9, so the raw text is searched
  // instead.
  EXPECT_NE(raw.find("\"t\":[1704067200,1704067202,1704067204,"), std::string::npos) << raw;

  // One server record gives one bucket. The server columns include decode_error and have no
  // round-trip column.
  const auto server = parse_sorted(app.get("/api/v1/series?type=server&tag=srv-1"));
  EXPECT_EQ(server.at("buckets"), 1);
  EXPECT_EQ(column(server, "decode_error"), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(server.at("columns").as_object().contains("rtt_p50_ns"));
}

TEST_F(DashboardQueries, SeriesOfAnUnknownTagIsEmptyOrTheEmptyRange) {
  // Without from and to the range comes from the tag's own records, so an unknown tag yields zero
  // buckets and no range fields.
  auto doc = parse_sorted(app.get("/api/v1/series?type=client&tag=nobody"));
  EXPECT_EQ(doc.at("buckets"), 0);
  EXPECT_FALSE(doc.contains("metadata") || doc.contains("from") || doc.contains("to"));
  EXPECT_TRUE(doc.at("columns").at("n").as_array().empty());

  // With an explicit range the buckets exist but hold zero records, and metadata stays absent.
  doc = parse_sorted(app.get(
      "/api/v1/series?type=client&tag=nobody&from=2024-01-01T00:00:00Z&to=2024-01-01T00:01:00Z"
      "&points=4"));
  EXPECT_EQ(doc.at("buckets"), 4);
  EXPECT_EQ(column(doc, "n"), std::vector<std::uint64_t>(4, 0));
  EXPECT_FALSE(doc.contains("metadata"));
}

TEST_F(DashboardQueries, OverviewListsEveryTagWithItsNewestStretch) {
  // A 2 s window ending at the newest record, second 9, holds the records at seconds 7, 8 and 9.
  const auto doc = parse_sorted(app.get("/api/v1/overview?type=client&window=2"));
  EXPECT_EQ(doc.at("count"), 2);
  EXPECT_EQ(doc.at("window_secs"), 2);
  const auto& tags = doc.at("tags").as_array();
  ASSERT_EQ(tags.size(), 2u);
  const auto& first = tags[0].as_object();
  EXPECT_EQ(first.at("tag"), "probe-1");
  EXPECT_EQ(first.at("count"), 10);
  EXPECT_EQ(first.at("window_records"), 3);           // seconds 7, 8, 9
  EXPECT_EQ(first.at("window").at("sent"), 15 + 17);  // 49 → 64 → 81
  // Client reports arrive one second apart.
  EXPECT_EQ(first.at("interval_ns"), 1'000'000'000);
  EXPECT_EQ(first.at("latest").at("sequence"), 9);
  EXPECT_EQ(first.at("sparkline").as_array().size(), 30u);
  // 30 characters is the length of a UTC instant with nine fractional digits, e.g.
  // 2024-01-01T00:00:00.000000000Z.
  EXPECT_EQ(first.at("last_insert").as_string().size(), 30u);  // an RFC 3339 instant
  EXPECT_EQ(tags[1].at("tag"), "probe-2");
  // probe-2 has a single record, so no interval between reports can be derived.
  EXPECT_TRUE(tags[1].at("interval_ns").is_null());

  const auto servers = parse_sorted(app.get("/api/v1/overview?type=server"));
  // With no window given, the server overview uses 300 s.
  EXPECT_EQ(servers.at("window_secs"), 300);
  EXPECT_EQ(servers.at("tags").at(0).at("latest").at("decode_error"), 7);
}

TEST_F(DashboardQueries, BadParametersAreRefusedByName) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const std::string json_error = R"({"error":")";
  // Each limit is tested just inside and just outside its range. Duplicate and missing field
  // messages are matched as substrings anywhere in the body.
  const std::vector<Case> cases = {
      {"/api/v1/series?type=client&tag=probe-1&points=0", 400,
       R"({"error":"points must be an integer from 1 to 4000"})"},
      {"/api/v1/series?type=client&tag=probe-1&points=4001", 400,
       R"({"error":"points must be an integer from 1 to 4000"})"},
      {"/api/v1/series?type=client&tag=probe-1&points=-1", 400,
       R"({"error":"points must be an integer from 1 to 4000"})"},
      {"/api/v1/series?type=client&tag=probe-1&points=4000", 200, nullptr},
      {"/api/v1/series?type=client&tag=probe-1&points=1&points=2", 400, "duplicate field `points`"},
      {"/api/v1/series?type=client&points=1", 400, "missing field `tag`"},
      {"/api/v1/series?type=other&tag=probe-1", 400,
       R"({"error":"invalid type 'other': must be 'client' or 'server'"})"},
      {"/api/v1/series?type=client&tag=probe-1&from=2024-01-02T00:00:00Z&to=2024-01-01T00:00:00Z",
       400, nullptr},
      {"/api/v1/series?type=client&tag=probe-1&from=yesterday", 400, nullptr},
      {"/api/v1/overview?type=client&window=0", 400,
       R"({"error":"window must be an integer number of seconds from 1 to 9223372036"})"},
      {"/api/v1/overview?type=client&window=9223372037", 400,
       R"({"error":"window must be an integer number of seconds from 1 to 9223372036"})"},
      {"/api/v1/overview?type=client&window=9223372036", 200, nullptr},
      {"/api/v1/overview?window=5", 400, "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = app.get(c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    // A null body means only the status is checked, or for a 400 that the body is a JSON error.
    if (c.body != nullptr) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    } else if (c.status == 400) {
      // rfind at position 0 returns 0 only when the body starts with the prefix.
      EXPECT_EQ(res.body.rfind(json_error, 0), 0u) << res.body;  // the service's JSON error
    }
  }
}

// --- The page and its files.

const kestrune::ui::Asset& some_file() {
  // Picks the first asset not named index.html; it throws if the page is the only asset, since
  // later checks need a hashed file.
  for (const auto& asset : kestrune::ui::assets()) {
    if (asset.name != "index.html") return asset;
  }
  throw std::logic_error("no dashboard file besides the page");
}

// Copies the shared test configuration and changes only whether the dashboard is served.
kestrune::cli::RuntimeConfig with_ui(bool enabled) {
  auto config = test_config();
  config.ui_enabled = enabled;
  return config;
}

TEST(DashboardPage, ServedWithItsPolicyCachingAndRevalidation) {
  AppServer app(with_ui(true));
  const auto page = app.get("/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_EQ(page.header("content-security-policy"), kestrune::ui::content_security_policy);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  const auto etag = page.header("etag");
  ASSERT_TRUE(etag);
  // The page names its files by their hashed names, each of which is served.
  const auto& file = some_file();
  EXPECT_NE(page.body.find("\"" + std::string(file.name) + "\""), std::string::npos);

  // The If-None-Match list holds the weak form of the page's tag plus an unrelated tag; weak
  // comparison still matches, giving 304 with no body and the same etag.
  const auto again = app.request("GET /ui/ HTTP/1.1\r\nHost: t\r\nIf-None-Match: W/" + *etag +
                                 ", \"other\"\r\n\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("etag"), etag);

  const auto served = app.get("/ui/" + std::string(file.name));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, file.body);
  // Hashed file names change with their content, so a year-long immutable cache is allowed for
  // them, unlike the page's no-cache.
  EXPECT_EQ(served.header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(served.header("content-type"), file.content_type);

  // index.html is reachable only as /ui/; nested paths and empty names are not found.
  for (const char* missing : {"/ui/nothing.js", "/ui/index.html", "/ui/a/b.js", "/ui//"}) {
    EXPECT_EQ(app.get(missing).status, 404) << missing;
  }
  // The path without its trailing slash is redirected with the query kept intact.
  const auto moved = app.get("/ui?type=client&tag=x");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("location"), "/ui/?type=client&tag=x");
  // The page route answers only GET, so a POST gets 405.
  EXPECT_EQ(app.request("POST /ui/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").status, 405);
}

TEST(DashboardPage, SwitchedOffItsRoutesAreNotFound) {
  // Turning the dashboard off removes every /ui route while the JSON API keeps answering.
  AppServer app(with_ui(false));
  for (const std::string& target :
       std::vector<std::string>{"/ui", "/ui/", "/ui/" + std::string(some_file().name)}) {
    EXPECT_EQ(app.get(target).status, 404) << target;
  }
  EXPECT_EQ(app.get("/api/v1/overview?type=client").status, 200);
}

TEST(DashboardPage, EtagMatching) {
  const std::string_view etag = "\"abc\"";
  // Matches are the exact tag, its weak form, the wildcard, or any member of a comma list with
  // optional spaces. A longer tag, an unquoted value, an empty header or a lone comma does not
  // match.
  for (const auto& [header, match] : std::vector<std::pair<std::string_view, bool>>{
           {"\"abc\"", true},
           {"W/\"abc\"", true},
           {"*", true},
           {"\"x\", \"abc\"", true},
           {"\"x\",W/\"abc\" ", true},
           {"\"abcd\"", false},
           {"abc", false},
           {"", false},
           {",", false},
       }) {
    EXPECT_EQ(kestrune::ui::etag_matches(header, etag), match) << header;
  }
}

}  // namespace
