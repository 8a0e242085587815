#pragma once

// The little HTTP/1.1 the load generator needs: requests written into a
// reusable buffer, and an incremental response parser that counts body bytes
// without keeping them (a dump answer can be hundreds of megabytes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::loadgen {

std::string encode_base64(std::string_view bytes);

// The fixed part of every request of a run: host and credentials.
struct RequestHead {
  std::string host;           // Host header value
  std::string authorization;  // "Basic ..." or empty
};

// Replaces `out` with a POST of a JSON body, or a GET of `target`.
void write_post(std::string& out, const RequestHead& head, std::string_view target,
                std::string_view body);
void write_get(std::string& out, const RequestHead& head, std::string_view target);

class ResponseParser {
 public:
  enum class State { NeedMore, Done, Error };

  // Consumes bytes from `data` and reports whether a whole response has been
  // read; `used` says how many bytes belonged to it. After Done, call reset()
  // before the next response.
  State feed(const char* data, std::size_t size, std::size_t& used);
  // The connection ended: completes a response delimited by the close.
  State finish();
  void reset();

  int status() const noexcept { return status_; }
  // The server said it closes the connection after this response.
  bool closes() const noexcept { return closes_; }
  std::uint64_t body_bytes() const noexcept { return body_bytes_; }

 private:
  enum class Phase { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };

  bool parse_head();
  bool parse_chunk_size();

  Phase phase_ = Phase::Head;
  std::string line_;  // the head, or a partial chunk-size or trailer line
  int status_ = 0;
  bool closes_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace kestrune::loadgen
