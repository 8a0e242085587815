#pragma once

// A deliberately plain blocking HTTP/1.1 client for end-to-end tests: it sends
// raw bytes and parses exactly what comes back, so tests see the wire.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string raw_head;

  // First header with this name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send_raw(const std::string& bytes);
  // Reads one response (content-length, chunked or until close); nullopt when
  // the connection closed first or nothing came within `timeout`.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      bool head_request = false);
  // True once the server has closed the connection (EOF within `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<HttpReply> http_get(unsigned short port, const std::string& target,
                                  const std::vector<std::string>& extra_headers = {});
std::optional<HttpReply> http_post(unsigned short port, const std::string& target,
                                   const std::string& body,
                                   const std::vector<std::string>& extra_headers = {});

}  // namespace kestrune::testing
