// POST /api/v1/collect over real HTTP against the whole application.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "handlers.hpp"
#include "models.hpp"
#include "platform/json.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"

namespace {

using namespace kestrune::testing;
using kestrune::handlers::is_application_json;

// Builds the expected error body by plain concatenation, so it matches only messages that need no
// JSON escaping; every message passed here is such a message.
std::string error_body(const std::string& message) {
  return R"({"error":")" + message + R"("})";
}

// Accepted values are the bare media type in any letter case, with outer spaces or tabs and
// optional parameters after a semicolon. Rejected values are types that only start with or contain
// "json", a space inside the type, a leading semicolon, and the empty string.
TEST(IsApplicationJson, MediaTypeOnlyIgnoringCaseAndParameters) {
  for (const char* yes :
       {"application/json", "Application/JSON; charset=utf-8", "application/json ; charset=utf-8",
        "  application/json\t", "application/json;"}) {
    EXPECT_TRUE(is_application_json(yes)) << yes;
  }
  for (const char* no : {"", "application/json-seq", "application/vnd.api+json", "text/json",
                         "application/jsonx", "application/ json", ";application/json"}) {
    EXPECT_FALSE(is_application_json(no)) << no;
  }
}

// Sequences are numbered per tag from 0, so the two client posts get 0 and 1.
TEST(CollectEndpoint, StoresRecordsAndAnswersTheirSequence) {
  AppServer app;
  for (int i = 0; i < 2; ++i) {
    auto res = app.post(client_payload("probe-1", i));
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"sequence":)" + std::to_string(i) + R"(,"status":"ok"})");
  }
  // A server payload goes to the other storage, which numbers its own tags.
  EXPECT_EQ(app.post(server_payload("probe-1", 0)).body, R"({"sequence":0,"status":"ok"})");
  // The latest query sees the client record with sequence 1, so the server post with sequence 0
  // did not replace it.
  EXPECT_NE(app.get("/api/v1/latest?tag=probe-1&type=client").body.find(R"("max_sequence":1)"),
            std::string::npos);
}

TEST(CollectEndpoint, ContentTypeIsCheckedBeforeTheBody) {
  AppServer app;
  struct Case {
    std::optional<std::string> content_type;
    int status;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", 202},
      {"APPLICATION/JSON", 202},
      {std::nullopt, 415},
      {"text/plain", 415},
      {"application/json-patch+json", 415},
      // A byte outside visible ASCII makes the whole value count as absent.
      {"application/json; charset=\xE9", 415},
  };
  // Counts the accepted posts, which also serves as the next payload's sequence, so each stored
  // record keeps the tag's numbering gap-free.
  int stored = 0;
  for (const auto& c : cases) {
    auto res = app.post(client_payload("probe-1", stored), c.content_type);
    EXPECT_EQ(res.status, c.status) << c.content_type.value_or("<none>");
    if (c.status == 202) {
      ++stored;
    } else {
      EXPECT_EQ(res.body, error_body("Content-Type must be application/json"));
      EXPECT_EQ(res.header("content-type"), "application/json");
    }
  }
  // A body that is not even UTF-8 still meets the media type check first.
  auto res = app.post("\xFF", "text/plain");
  // An invalid UTF-8 body would otherwise get 400, so the 415 here shows the media type check runs
  // first.
  EXPECT_EQ(res.status, 415);
  // Only the accepted posts were stored.
  EXPECT_EQ(app.post(client_payload("probe-1", 9)).body,
            R"({"sequence":)" + std::to_string(stored) + R"(,"status":"ok"})");
}

TEST(CollectEndpoint, RejectsBodiesThatAreNotUtf8OrNotPayloads) {
  AppServer app;
  struct Case {
    std::string body;
    std::string message;
  };
  // The UTF-8 indices are byte offsets: 0xFF fails at index 0, and the lone 0xC3 lead byte comes
  // after the 11 bytes of {"tag":"caf, hence index 11. Payload errors take their expected text
  // from parse_pingrove_payload itself, so the handler must pass the parser's message through
  // unchanged.
  const Case cases[] = {
      {"\xFF{}", "request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {R"({"tag":"caf)"
       "\xC3",
       "request body is not valid UTF-8: incomplete utf-8 byte sequence "
       "from index 11"},
      {"{}", kestrune::parse_pingrove_payload("{}").error()},
      {R"({"tag":"bad tag"})", kestrune::parse_pingrove_payload(R"({"tag":"bad tag"})").error()},
      {"[1,2]", kestrune::parse_pingrove_payload("[1,2]").error()},
  };
  for (const auto& c : cases) {
    auto res = app.post(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    // Serializing through serialize_sorted gives the same escaping and key order as the service's
    // own error bodies.
    EXPECT_EQ(res.body,
              kestrune::platform::json::serialize_sorted(boost::json::object{{"error", c.message}}))
        << c.body;
  }
  // No rejected body left a tag behind.
  EXPECT_EQ(app.get("/api/v1/tags?type=client").body, R"({"count":0,"tags":[],"type":"client"})");
}

TEST(CollectEndpoint, BodyLimitIs1024Bytes) {
  AppServer app;
  std::string payload = client_payload("probe-1", 0);
  // Pads the payload to exactly 1024 bytes, assuming client_payload yields fewer than that.
  payload.append(1024 - payload.size(), ' ');  // JSON allows trailing white space
  EXPECT_EQ(app.post(payload).status, 202);
  // At 1025 bytes the limit is exceeded; the 413 body is plain text, not the JSON error form.
  payload += ' ';
  auto res = app.post(payload);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
}

// With client_count 1 only one tag may be stored. A retry_after_secs of 5 gives Retry-After: 5,
// and 0 drops the header.
TEST(CollectEndpoint, NewTagBeyondTheLimitIsRefusedWithTheRetryHint) {
  for (std::uint64_t retry : {5u, 0u}) {
    auto config = test_config();
    config.client_count = 1;
    config.retry_after_secs = retry;
    AppServer app(config);
    EXPECT_EQ(app.post(client_payload("first", 0)).status, 202);
    auto res = app.post(client_payload("second", 0));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body,
              error_body("storage full for tag 'second': maximum concurrent tags reached"));
    if (retry == 0) {
      EXPECT_FALSE(res.header("retry-after"));
    } else {
      EXPECT_EQ(res.header("retry-after"), "5");
    }
    // The tag already stored keeps its place.
    EXPECT_EQ(app.post(client_payload("first", 1)).body, R"({"sequence":1,"status":"ok"})");
  }
}

}  // namespace
