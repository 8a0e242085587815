/*
 * Runs a program as a child through fork and execve, with its standard output and error captured
 * in two pipes. pump drains whichever pipes are still open into out_ and err_. wait_for_stdout and
 * wait call it in loops so the child never stalls on a full pipe. wait also reaps the child with
 * waitpid and caches the exit code in exit_code_, and the destructor kills and reaps a child that
 * was never reaped. The free functions run the kestrune binary to completion, pick and probe
 * loopback ports, write temporary files, and check a health request followed by a clean exit on
 * SIGTERM.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "http/http_test_support.hpp"

namespace kestrune::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the read ends and the original write ends in the child at execve. The copies
  // dup2 makes on descriptors 1 and 2 do not carry the flag, so only those survive into the new
  // program.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  // The char pointers point into the strings of the by-value argv and env, which live until the
  // constructor returns, well after execve in the child.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // PATH goes in before any pointer into env is taken, because a later push_back could reallocate
  // the vector and leave envp dangling.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // execve runs args[0] as a path, with no PATH search. If it fails, _exit(127) ends the child
  // without running the parent's atexit handlers, and wait later reports 127.
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends were closed just above, so reading these read ends gives EOF once the
  // child and anything it passed them to have exited.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  // An unset exit_code_ means the child was never reaped: it gets SIGKILL and then a blocking
  // waitpid, so no zombie is left behind.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  // Only pipes still open are polled; a closed one has fd -1.
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, n, static_cast<int>(timeout.count()));
  // A time-out or poll error still counts as pipes open, so callers keep going until their own
  // deadline.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // POLLHUP and POLLERR are read too: a pipe whose writer closed may report only POLLHUP. The
    // read then returns 0 and closes it.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    // EOF or error closes this end and sets the matching member to -1, so pump returns false once
    // both are closed.
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    }
  }
  return true;
}

bool ChildProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // When both pipes have closed, the needle is checked once more, since the last pump may have
    // brought it in.
    if (!pump(left) && out_.find(needle) == std::string::npos) return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  // A reaped child is never signalled again, so a pid the system may have handed to another
  // process is left alone.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG makes this a non-blocking check for exit.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // After the exit, drains what remains until both pipes reach EOF, so out() and err() hold
      // the full output.
      while (pump(std::chrono::milliseconds(0)) && (out_fd_ >= 0 || err_fd_ >= 0)) {
      }
      // A death by signal is folded into one number: SIGKILL (9) gives 137, and SIGTERM (15) gives
      // 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // On time-out the child keeps running; the destructor kills it later.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keep the pipes drained so the child never blocks on a full pipe.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(std::chrono::milliseconds(10));
    } else {
      // With both pipes closed there is nothing to poll, so a short sleep paces the waitpid
      // checks.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

RunResult run_binary(std::vector<std::string> args, std::vector<std::string> env) {
  // The binary path becomes argv[0], which ChildProcess executes.
  args.insert(args.begin(), kestrune_binary());
  ChildProcess child(std::move(args), std::move(env));
  auto code = child.wait();
  // A time-out is reported as exit code -1. out and err are copied before the child object kills
  // and reaps the process.
  return {code.value_or(-1), child.out(), child.err()};
}

std::string kestrune_binary() {
#ifdef KESTRUNE_BINARY
  // When KESTRUNE_BINARY is defined, its value is the path. The bare fallback name is resolved by
  // execve against the working directory, not PATH.
  return KESTRUNE_BINARY;
#else
  return "kestrune";
#endif
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from value-initialisation, so bind lets the kernel choose a free port, which
  // getsockname then reports.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed before returning, so another process may take the port before the caller
  // binds it.
  return ntohs(addr.sin_port);
}

bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Uses a fresh socket for each try, closed right after, whether connect succeeded or not.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // Waits 5 ms between attempts while nothing listens yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string write_temp_file(const std::string& content, const std::string& suffix) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty; otherwise /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-test-XXXXXX" + suffix;
  // mkstemps rewrites the six X characters in place, so the template must be a writable
  // NUL-terminated buffer rather than the std::string.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The second argument is the suffix length, for example 5 for ".json", so those trailing
  // characters are kept after the X run.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  ::close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned.
  std::ofstream(buf.data(), std::ios::binary) << content;
  return buf.data();
}

void expect_health_then_clean_exit(ChildProcess& child, unsigned short port) {
  kestrune::platform::http::testing::RawClient client(port);
  // Sends one raw request with a minimal Host header.
  client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
  child.signal(SIGTERM);
  // On failure, the captured output and error streams are printed with the assertion.
  EXPECT_EQ(child.wait(), 0) << child.out() << child.err();
}

}  // namespace kestrune::testing
