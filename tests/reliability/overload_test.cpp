// Overload over real sockets: with one-place queues, floods of inserts and
// queries from many connections get their normal answers or 503 with the
// retry hint, and every sequence acknowledged with 202 can be read back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/log.hpp"
#include "support/app_server.hpp"
#include "support/payloads.hpp"

namespace {

using namespace kestrune::testing;
namespace json = boost::json;

constexpr int kConnections = 24;
constexpr int kRequestsPerConnection = 60;
const std::vector<std::string> kTags = {"flood-a", "flood-b", "flood-c"};

struct Tally {
  std::mutex mutex;
  std::map<std::string, std::set<std::uint64_t>> acknowledged;  // per tag
  std::atomic<int> accepted{0};
  std::atomic<int> overloaded{0};
  std::atomic<int> answered{0};
  std::vector<std::string> unexpected;

  void odd(const std::string& what) {
    std::lock_guard lock(mutex);
    unexpected.push_back(what);
  }
};

bool is_overload(const RawResponse& res) {
  return res.status == 503 && res.header("retry-after") == "5" &&
         res.body == R"({"error":"server overloaded"})";
}

// One keep-alive connection: even-numbered clients post, odd ones query.
void run_client(std::uint16_t port, int client, Tally& tally) {
  RawClient conn(port);
  for (int i = 0; i < kRequestsPerConnection; ++i) {
    const std::string& tag = kTags[static_cast<std::size_t>(client + i) % kTags.size()];
    std::string request;
    const bool insert = client % 2 == 0;
    if (insert) {
      const std::string body = client_payload(tag, i % 60, static_cast<std::uint64_t>(i));
      request =
          "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      const char* path = i % 3 == 0   ? "/api/v1/dump"
                         : i % 3 == 1 ? "/api/v1/latest"
                                      : "/api/v1/status";
      request = "GET " + std::string(path) + "?type=client&tag=" + tag +
                "&limit=50 HTTP/1.1\r\nHost: t\r\n\r\n";
    }
    RawResponse res;
    try {
      conn.send(request);
      res = conn.read_response();
    } catch (const std::exception& e) {
      tally.odd(std::string("no answer: ") + e.what());  // a hang or a dropped connection
      return;
    }
    ++tally.answered;
    if (is_overload(res)) {
      ++tally.overloaded;
    } else if (insert && res.status == 202) {
      ++tally.accepted;
      const auto sequence = json::parse(res.body).at("sequence").to_number<std::uint64_t>();
      std::lock_guard lock(tally.mutex);
      EXPECT_TRUE(tally.acknowledged[tag].insert(sequence).second) << "sequence given twice";
    } else if (insert || res.status != 200) {
      tally.odd(std::to_string(res.status) + " " + res.body);
    }
  }
}

// Sequences held by a tag's buffer, read back through the dump.
std::set<std::uint64_t> stored_sequences(AppServer& app, const std::string& tag) {
  const auto res = app.get("/api/v1/dump?type=client&tag=" + tag);
  EXPECT_EQ(res.status, 200) << res.body;
  std::set<std::uint64_t> out;
  const auto document = json::parse(res.body);
  for (const auto& record : document.at("records").as_array()) {
    out.insert(record.at("sequence").to_number<std::uint64_t>());
  }
  return out;
}

// Both channels one deep, so that concurrent clients overflow them at once.
kestrune::cli::RuntimeConfig flood_config(std::size_t client_buffer_length) {
  auto config = test_config();
  config.handler_channel_size = 1;
  config.actor_channel_size = 1;
  config.client_buffer_length = client_buffer_length;
  return config;
}

// Runs clients 0, every, 2 × every, ... below kConnections at once and waits
// for all of them.
void flood(std::uint16_t port, Tally& tally, int every) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; c += every) {
    clients.emplace_back(run_client, port, c, std::ref(tally));
  }
  for (auto& t : clients) t.join();
}

// Every refused request logs an ERROR line; thousands of them say nothing here.
class OverloadFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrune::log::Settings quiet;
    quiet.filter = "off";
    kestrune::log::init(quiet);
  }
  void TearDown() override { kestrune::log::init(kestrune::log::Settings{}); }
};

TEST_F(OverloadFlood, FloodsGetAnswersOrTheRetryHintAndAcknowledgedRecordsStay) {
  AppServer app(flood_config(4096));  // holds every record of the flood

  Tally tally;
  // A loaded machine may serve a round without pushing back; flood again
  // until the queues have overflowed at least once.
  for (int round = 0; round < 10 && tally.overloaded == 0; ++round) flood(app.port(), tally, 1);
  for (const auto& what : tally.unexpected) ADD_FAILURE() << what;
  EXPECT_GT(tally.overloaded, 0);
  EXPECT_GT(tally.accepted, 0);
  std::printf("[ flood ] answered %d: %d stored, %d overloaded\n", tally.answered.load(),
              tally.accepted.load(), tally.overloaded.load());

  // Busy stores nothing, so a buffer holds exactly what was acknowledged:
  // 0..n-1 without a gap.
  for (const auto& tag : kTags) {
    const auto& acknowledged = tally.acknowledged[tag];
    EXPECT_EQ(stored_sequences(app, tag), acknowledged) << tag;
    if (!acknowledged.empty()) {
      EXPECT_EQ(*acknowledged.rbegin() + 1, acknowledged.size()) << tag;
    }
  }
  // The service is still whole: a quiet request is served at once.
  EXPECT_EQ(app.post(client_payload("after", 0)).status, 202);
}

TEST_F(OverloadFlood, AcknowledgedSequencesInsideTheWindowAreReadableOneByOne) {
  constexpr std::uint64_t window = 32;  // the flood overwrites most of it
  AppServer app(flood_config(window));

  Tally tally;
  flood(app.port(), tally, 2);
  for (const auto& what : tally.unexpected) ADD_FAILURE() << what;

  for (const auto& tag : kTags) {
    const auto& acknowledged = tally.acknowledged[tag];
    ASSERT_FALSE(acknowledged.empty()) << tag;
    const std::uint64_t newest = *acknowledged.rbegin();
    const std::uint64_t oldest_kept = newest + 1 >= window ? newest + 1 - window : 0;
    for (auto it = acknowledged.lower_bound(oldest_kept); it != acknowledged.end(); ++it) {
      const auto res =
          app.get("/api/v1/sequence?type=client&tag=" + tag + "&seq=" + std::to_string(*it));
      ASSERT_EQ(res.status, 200) << res.body;
      const auto records = json::parse(res.body).at("records").as_array();
      ASSERT_EQ(records.size(), 1u) << tag << " sequence " << *it;
      EXPECT_EQ(records[0].at("sequence").to_number<std::uint64_t>(), *it);
    }
  }
}

}  // namespace
