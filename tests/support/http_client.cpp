/*
 * Speaks HTTP/1.1 to a local server over one blocking TCP socket. send_raw writes request bytes
 * exactly as given, and read_reply parses one response out of buffer_, which fill tops up from the
 * socket until a deadline. After a length-framed or chunked body, any bytes read past the end of
 * the response stay in buffer_ for the next read_reply. closed_by_peer also appends whatever it
 * reads to buffer_, so calls on one connection share that buffer in call order. http_get and
 * http_post each open a fresh connection, send one request with Connection: close and return its
 * reply.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrune::testing {
namespace {

// Compares byte by byte, ignoring ASCII case. Each char goes through unsigned char first because
// std::tolower is undefined for negative values other than EOF. Strings of different length are
// unequal without a scan.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Scans in arrival order, so with repeated headers the first one wins; an absent name gives
// nullopt.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpConnection::HttpConnection(unsigned short port, const std::string& host) {
  // SOCK_CLOEXEC keeps this socket from being inherited by programs the test process starts with
  // exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // The destructor does not run for a constructor that throws, so the close above is the only
    // one, and fd_ is reset before the throw.
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write only part of the rest, so the loop resumes at sent. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return instead of SIGPIPE, which would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Does at most one poll and one recv. The remaining time is truncated to whole milliseconds, and
// once it is negative no read is tried. Returns false on time-out, EOF (recv gives 0) or error,
// and every caller treats that as the end of data.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConnection::read_reply(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // Reads until the blank line that ends the head; end is the index of its first CR.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpReply reply;
  // The stored head includes the final CRLF CRLF, so it is end + 4 bytes long.
  reply.raw_head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  auto first_eol = reply.raw_head.find("\r\n");
  auto status_line = reply.raw_head.substr(0, first_eol);
  // The code sits at offset 9 of the status line: in "HTTP/1.1 200 OK", characters 9 to 11 are
  // "200".
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = first_eol + 2;
  // Stops short of the last two bytes, the CRLF of the empty line, so the blank line is never
  // parsed as a header.
  while (pos < reply.raw_head.size() - 2) {
    auto eol = reply.raw_head.find("\r\n", pos);
    auto line = reply.raw_head.substr(pos, eol - pos);
    auto colon = line.find(':');
    // The value starts after the first colon with leading spaces and tabs removed; the name is
    // kept as received.
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  // These responses carry no body, so nothing more is read and any later bytes stay in buffer_.
  if (head_request || reply.status == 204 || reply.status == 304) return reply;
  if (auto cl = reply.header("content-length")) {
    std::size_t len = std::stoull(*cl);
    // Bytes beyond len stay in buffer_ for the next read_reply on this connection.
    while (buffer_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, len);
    buffer_.erase(0, len);
  } else if (auto te = reply.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    while (true) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      // std::stoull reads hex digits up to the first other character, so a chunk-size line with an
      // extension such as "5;x=y" yields 5.
      std::size_t size = std::stoull(buffer_.substr(0, eol), nullptr, 16);
      // Waits for the size line, its CRLF, the data and the data's CRLF. For a size line "5"
      // followed by five data bytes, eol is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buffer_.size() < eol + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      reply.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      // The last chunk, "0" followed by two CRLFs, consumes 1 + 2 + 0 + 2 = 5 bytes and ends the
      // body.
      if (size == 0) break;
    }
  } else {
    // With neither length nor chunking, the body runs until fill fails (EOF, error or the
    // deadline), and all buffered bytes become the body.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<HttpReply> http_get(unsigned short port, const std::string& target,
                                  const std::vector<std::string>& extra_headers) {
  HttpConnection c(port);
  // Connection: close asks the server to close after the reply. Each extra header is a complete
  // line given without its CRLF, which is added here; the blank line that ends the head is added
  // at send time.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  c.send_raw(req + "\r\n");
  return c.read_reply();
}

std::optional<HttpReply> http_post(unsigned short port, const std::string& target, const std::string& body,
                                   const std::vector<std::string>& extra_headers) {
  HttpConnection c(port);
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  // Content-Length is the body's byte count, for example 2 for "{}", followed by the blank line
  // and the body itself.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.send_raw(req);
  return c.read_reply();
}

}  // namespace kestrune::testing
