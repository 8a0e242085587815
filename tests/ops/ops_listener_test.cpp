// The ops listener of the real binary: where its line comes among the
// start-up lines, its routes and their answers, the reader credential on
// /metrics, stale tags, and an address it cannot have.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_test_support.hpp"
#include "support/payloads.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::platform::http::testing::RawClient;
using kestrune::platform::http::testing::RawResponse;
using kestrune::testing::ChildProcess;
using kestrune::testing::free_port;
using kestrune::testing::kestrune_binary;
using kestrune::testing::run_binary;
using kestrune::testing::wait_for_port;
using kestrune::testing::write_temp_file;

const std::string kReader = "Basic Y2F1ZHJlbDpzM2NyZXQ=";  // caudrel:s3cret

std::string config(unsigned short api, unsigned short ops, const std::string& ops_extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(api) +
         R"(},"auth":{"caudrel_secret":"s3cret"},"ops":{"enabled":true,"port":)" +
         std::to_string(ops) + ops_extra + "}}";
}

RawResponse ask(unsigned short port, const std::string& method, const std::string& target,
                const std::string& extra_headers = "") {
  RawClient client(port);
  client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra_headers + "\r\n");
  return client.read_response(method == "HEAD");
}

RawResponse post_report(unsigned short port, const std::string& body) {
  RawClient client(port);
  client.send(
      "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.read_response();
}

// The INFO lines' messages of a pretty log, in order.
std::vector<std::string> info_messages(const std::string& out) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  while ((at = out.find(" INFO ", at)) != std::string::npos) {
    const auto start = out.find(": ", at) + 2;
    const auto end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    // The message ends where the fields begin.
    if (const auto fields = line.find('='); fields != std::string::npos) {
      line = line.substr(0, line.rfind(' ', fields));
    }
    messages.push_back(line);
    at = end;
  }
  return messages;
}

TEST(OpsListener, ServesItsRoutesAfterTheStartUpLines) {
  const auto api = free_port();
  const auto ops = free_port();
  ChildProcess server({kestrune_binary(), "--config", write_temp_file(config(api, ops))},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("Ops listener on 127.0.0.1:" + std::to_string(ops)))
      << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(ops));
  const std::vector<std::string> startup = {
      "kestrune starting",
      "Storage configuration loaded",
      "Backpressure configuration loaded",
      "Auth configuration loaded",
      "Starting server on 127.0.0.1:" + std::to_string(api),
      "Ops listener on 127.0.0.1:" + std::to_string(ops),
  };
  EXPECT_EQ(info_messages(server.out()), startup) << server.out();

  struct Case {
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/-/healthy", "", 200, "OK\n"},
      {"HEAD", "/-/healthy", "", 200, ""},
      {"GET", "/-/ready", "", 200, "Ready\n"},
      {"POST", "/-/ready", "", 405, ""},
      {"GET", "/api/v1/tags", "", 404, ""},
      {"GET", "/metrics", "", 401, "Unauthorized"},
      {"GET", "/metrics", "Authorization: Basic Y2F1ZHJlbDp3cm9uZw==\r\n", 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    const auto res = ask(ops, c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    if (c.status == 401) EXPECT_EQ(res.header("www-authenticate"), "Basic realm=\"kestrune\"");
    if (c.body == "OK\n") EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }

  ASSERT_EQ(post_report(api, kestrune::testing::client_payload("probe-1", 0)).status, 202);
  const auto metrics = ask(ops, "GET", "/metrics", "Authorization: " + kReader + "\r\n");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("\nkestrune_tag_records{kind=\"client\",tag=\"probe-1\"} 1\n"),
            std::string::npos)
      << metrics.body;
  // The refused scrapes are counted, and the answers of the other listener.
  EXPECT_NE(
      metrics.body.find(
          R"(kestrune_http_requests_total{listener="ops",handler="/metrics",method="GET",code="401"} 2)"),
      std::string::npos);
  EXPECT_NE(
      metrics.body.find(
          R"(kestrune_http_requests_total{listener="api",handler="/api/v1/collect",method="POST",code="202"} 1)"),
      std::string::npos);
  EXPECT_EQ(metrics.body.back(), '\n');

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out().find("Shutdown complete"), std::string::npos);
}

TEST(OpsListener, AStaleTagLeavesTheTagFamiliesButKeepsItsRecords) {
  const auto api = free_port();
  const auto ops = free_port();
  ChildProcess server({kestrune_binary(), "--config",
                       write_temp_file(config(api, ops, R"(,"stale_after_secs":1)"))},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(server.wait_for_stdout("Ops listener on")) << server.out() << server.err();
  ASSERT_TRUE(wait_for_port(ops));
  ASSERT_EQ(post_report(api, kestrune::testing::client_payload("quiet", 0)).status, 202);
  const auto scrape = [&] {
    return ask(ops, "GET", "/metrics", "Authorization: " + kReader + "\r\n").body;
  };
  const std::string series = "pingrove_client_packets_sent_total{tag=\"quiet\"}";
  EXPECT_NE(scrape().find(series), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  const std::string stale = scrape();
  EXPECT_EQ(stale.find(series), std::string::npos) << stale;
  EXPECT_EQ(stale.find("tag=\"quiet\""), std::string::npos);
  EXPECT_NE(stale.find("kestrune_tags{kind=\"client\"} 1\n"), std::string::npos);
  EXPECT_EQ(ask(api, "GET", "/api/v1/tags?type=client", "Authorization: " + kReader + "\r\n").body,
            R"({"count":1,"tags":["quiet"],"type":"client"})");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(OpsListener, AnAddressItCannotHaveEndsTheStartWithNothingListening) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto held = taken.local_endpoint().port();
  const auto api = free_port();
  const std::string in_use = "': Address already in use (os error 98)\n";
  // Held by another process, and the API's own port.
  const std::pair<unsigned short, unsigned short> cases[] = {{api, held}, {api, api}};
  for (const auto& [api_port, ops_port] : cases) {
    const auto r = run_binary({"--config", write_temp_file(config(api_port, ops_port))});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Configuration error: cannot bind to '127.0.0.1:" + std::to_string(ops_port) +
                         in_use);
    EXPECT_FALSE(RawClient(api_port).connected());
  }
}

}  // namespace
