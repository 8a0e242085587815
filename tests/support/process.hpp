#pragma once

// Runs the kestrune binary as a child process for tests where exit codes,
// standard streams and signals are the point.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrune::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with the given arguments; `env` entries ("NAME=value")
  // are added to a minimal environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output until it contains `needle`; false on time-out or EOF.
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  // Waits for the exit and returns the exit code (128 + signal when killed);
  // nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Moves whatever is available on both pipes into out_/err_, waiting at most
  // `timeout`; false when both pipes are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

// Convenience: runs to completion and returns the exit code.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult run_binary(std::vector<std::string> args, std::vector<std::string> env = {});

// Expects the child, listening on `port`, to answer GET /health with 200 and
// then to exit 0 on SIGTERM.
void expect_health_then_clean_exit(ChildProcess& child, unsigned short port);

// Path of the binary under test.
std::string kestrune_binary();

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// Waits until something accepts connections on 127.0.0.1:`port`.
bool wait_for_port(unsigned short port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes `content` to a fresh temporary file and returns its path.
std::string write_temp_file(const std::string& content, const std::string& suffix = ".json");

}  // namespace kestrune::testing
