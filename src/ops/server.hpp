#pragma once

// The ops listener's routes: liveness, readiness and the metrics exposition,
// for the operator's monitoring (Prometheus, a load balancer, systemd).
//
//   GET /-/healthy  200 "OK\n" while the process serves at all
//   GET /-/ready    200 "Ready\n" once every listener is bound and the storage
//                   runs; 503 "Not ready\n" before, and from the shutdown
//                   signal on. Never flips under load: overload is answered
//                   on collect, with retry-after.
//   GET /metrics    the text exposition (see exposition.hpp); with a reader
//                   secret configured it needs the reader's credential, like
//                   the query API, since it shows tag names and traffic.
// GET routes also answer HEAD; other methods get 405, other paths 404.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/exposition.hpp"
#include "platform/http/router.hpp"

namespace kestrune::ops {

class Readiness {
 public:
  void set_ready() noexcept { state_.store(Ready, std::memory_order_release); }
  // From the shutdown signal on; for good.
  void set_draining() noexcept { state_.store(Draining, std::memory_order_release); }
  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == Ready; }

 private:
  enum State { Starting, Ready, Draining };
  std::atomic<int> state_{Starting};
};

struct OpsState {
  Sources sources;
  std::optional<std::string> reader_secret;  // auth.caudrel_secret
  std::shared_ptr<const Readiness> readiness;
};

platform::http::Router build_ops_router(std::shared_ptr<const OpsState> state);

// The route patterns of that router, for counting requests.
std::vector<std::string> ops_routes();

}  // namespace kestrune::ops
