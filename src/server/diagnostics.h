// The diagnostics listener: a small side server for operators, loopback by default.
//   GET /debug/pprof/  process figures as plain text (threads, memory, descriptors, uptime)
//   GET /metrics       every metric family in the Prometheus text format
//   GET /debug/tasks   progress of long work (uploads, transcodes, installs) as JSON
//   GET /healthz       200 "ok" when the store answers and every I/O loop turns; 503 with the
//                      reasons otherwise
// It runs on an I/O loop and workers of its own, so it still answers when a loop of the
// server is blocked or its worker pool is saturated: exactly when an operator asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::net {
class Runtime;
class HttpServer;
class LoopWatch;
}  // namespace velmora::net
namespace velmora::metrics {
class ServerMetrics;
}
namespace velmora::util {
class Clock;
}

namespace velmora::server {

struct DiagnosticsOptions {
  // What /metrics and /debug/tasks show; null: /metrics shows the process figures alone and
  // /debug/tasks an empty list.
  std::shared_ptr<metrics::ServerMetrics> metrics;
  // The server's I/O loops that /healthz watches (not owned; must outlive the listener);
  // null: none.
  net::Runtime* watched = nullptr;
  // Monotonic readings of the loop watch; null: the system clock.
  std::shared_ptr<const util::Clock> clock;
  // A loop whose probe waits this long is reported.
  std::chrono::milliseconds stall{5000};
  // How long /healthz waits for the store's answer.
  std::chrono::milliseconds store_wait{2000};
  // How often the loops are probed in the background (0: only when /healthz is asked).
  std::chrono::milliseconds probe_period{1000};
};

class Diagnostics {
 public:
  ~Diagnostics();  // closes the listener and stops its thread
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // The check /healthz makes of the store: OK when the store answers. Until it is set (the
  // store opens after the listener) /healthz reports the store as not open yet. The check
  // runs on a thread of its own; one that never returns is reported, not waited for again.
  // Thread-safe.
  void SetStoreCheck(std::function<util::Status()> check);

  // The health as /healthz answers it: empty when healthy, else one reason per line's worth.
  std::vector<std::string> Problems();

  // The bound port (0 when the address could not be bound).
  uint16_t port() const { return port_; }
  // Stops accepting. Safe to call more than once.
  void Close();

 private:
  friend std::unique_ptr<Diagnostics> StartDiagnostics(const std::string&, DiagnosticsOptions);
  struct StoreProbe;
  explicit Diagnostics(DiagnosticsOptions options);

  DiagnosticsOptions options_;
  std::unique_ptr<net::Runtime> runtime_;
  std::unique_ptr<net::LoopWatch> watch_;
  std::shared_ptr<StoreProbe> store_;
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
};

// Serves the pages above on address ("host:port"). An address that cannot be bound is logged
// and otherwise ignored: the server runs without the listener (port() is then 0).
std::unique_ptr<Diagnostics> StartDiagnostics(const std::string& address, DiagnosticsOptions options = {});

}  // namespace velmora::server
