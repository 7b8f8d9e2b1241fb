/*
 * Answers operators' requests for process figures, metrics, task progress and health over HTTP, on
 * a runtime separate from the one it watches. StartDiagnostics builds the object, registers the
 * handlers and then binds the address. A health request goes through Problems, which joins the
 * verdict of the store probe with the stalls the loop watch finds. The store check arrives later
 * through SetStoreCheck, so the probe's mutex guards it against requests already being served.
 */
#include "server/diagnostics.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "metrics/server_metrics.h"
#include "net/http_server.h"
#include "net/loop_watch.h"
#include "net/runtime.h"

namespace velmora::server {

namespace {

const auto kStarted = std::chrono::steady_clock::now();

void ProcessFigures(Request&, Response& res) {
  std::ostringstream out;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS") || line.starts_with("VmHWM") || line.starts_with("VmSize") ||
        line.starts_with("Threads")) {
      out << line << "\n";
    }
  }
  std::error_code ec;
  size_t fds = 0;
  // The error_code overloads keep a failed listing from throwing; it just ends the count. The
  // count includes the descriptor of this listing and that of the status stream, still open here.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  out << "OpenFiles:\t" << fds << "\n";
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStarted);
  out << "Uptime:\t" << up.count() << "s\n";
  res.Text(200, out.str());
}

}  // namespace

// One check of the store at a time, on a thread of its own: a store that hangs holds that
// thread only, and later asks see the same check still waiting instead of starting more.
struct Diagnostics::StoreProbe {
  // Shared by the probe and the checking thread, so a check that returns late still has somewhere
  // to write after the probe is gone. Its mutex guards done and result.
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    util::Status result;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };

  std::mutex mu;
  std::function<util::Status()> check;
  // Null when no attempt is outstanding. An attempt that finishes after its callers gave up stays
  // here, and the next ask takes its result before a new check can start.
  std::shared_ptr<Attempt> running;

  // Empty when the store answered within wait; the reason otherwise.
  std::string Problem(std::chrono::milliseconds wait) {
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(mu);
      if (!check) return "the store is not open yet";
      if (!running) {
        running = std::make_shared<Attempt>();
        // The thread holds copies of the attempt and the check, not this, because it is detached
        // and may outlive the probe. It runs the check without a lock, so callers can time out
        // meanwhile.
        std::thread([a = running, fn = check] {
          util::Status st;
          try {
            st = fn();
          } catch (const std::exception& e) {
            st = util::Status::IOError(e.what());
          }
          std::lock_guard l(a->mu);
          a->result = std::move(st);
          a->done = true;
          a->cv.notify_all();
        }).detach();
      }
      attempt = running;
    }
    std::unique_lock l(attempt->mu);
    // The time reported counts from the attempt's start, not from this call: with a wait of 2000
    // ms, an ask made 10 s into a hung check reports about 12000 ms.
    if (!attempt->cv.wait_for(l, wait, [&] { return attempt->done; })) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                attempt->started);
      return Sprintf("the store has not answered for %lld ms", static_cast<long long>(waited.count()));
    }
    const util::Status result = attempt->result;
    l.unlock();
    {
      std::lock_guard lock(mu);
      // Several callers may share one attempt; the comparison keeps a slow one from dropping a
      // newer attempt that another caller has started.
      if (running == attempt) running.reset();
    }
    return result.ok() ? std::string() : "the store failed: " + result.message();
  }
};

Diagnostics::Diagnostics(DiagnosticsOptions options)
    : options_(std::move(options)),
      runtime_(std::make_unique<net::Runtime>(1, 2)),
      store_(std::make_shared<StoreProbe>()) {
  if (options_.watched) {
    watch_ = std::make_unique<net::LoopWatch>(*options_.watched, options_.clock);
    if (options_.probe_period.count() > 0) watch_->StartTicking(options_.probe_period);
  }
}

Diagnostics::~Diagnostics() {
  Close();
  // The handlers hold a raw pointer to this object and the server is built on the runtime, so the
  // server goes before either.
  server_.reset();
  runtime_->Stop();
}

void Diagnostics::SetStoreCheck(std::function<util::Status()> check) {
  std::lock_guard lock(store_->mu);
  // An attempt already running keeps its own copy of the old check; the new one serves the next
  // attempt.
  store_->check = std::move(check);
}

std::vector<std::string> Diagnostics::Problems() {
  std::vector<std::string> out;
  if (std::string store = store_->Problem(options_.store_wait); !store.empty()) out.push_back(std::move(store));
  if (watch_) {
    for (const auto& stall : watch_->Check(options_.stall)) {
      out.push_back(Sprintf("I/O loop %zu has not turned for %lld ms", stall.loop,
                            static_cast<long long>(stall.waited_ms)));
    }
  }
  return out;
}

void Diagnostics::Close() {
  if (server_) server_->Close();
}

std::unique_ptr<Diagnostics> StartDiagnostics(const std::string& address, DiagnosticsOptions options) {
  std::unique_ptr<Diagnostics> d(new Diagnostics(std::move(options)));
  auto router = std::make_shared<net::Router>();
  router->Sub("/debug/pprof").GET("/", ProcessFigures);
  std::shared_ptr<metrics::ServerMetrics> m = d->options_.metrics;
  router->Root().GET("/metrics", [m](Request&, Response& res) {
    if (!m) {
      res.Write(200, metrics::ServerMetrics::kContentType, metrics::ServerMetrics().Exposition());
      return;
    }
    res.Write(200, metrics::ServerMetrics::kContentType, m->Exposition());
  });
  router->Root().GET("/debug/tasks", [m](Request&, Response& res) {
    const std::string body = m ? m->progress->ToJson().dump() : "[]";
    res.Write(200, "application/json; charset=utf-8", body);
  });
  Diagnostics* self = d.get();  // the router goes with the listener, which goes first
  router->Root().GET("/healthz", [self](Request&, Response& res) {
    const std::vector<std::string> problems = self->Problems();
    if (problems.empty()) {
      res.Text(200, "ok\n");
      return;
    }
    std::string body;
    for (const std::string& p : problems) body += p + "\n";
    log::Warn("health check: " + body.substr(0, body.size() - 1));
    res.Text(503, body);
  });
  d->server_ = std::make_unique<net::HttpServer>(*d->runtime_, router);
  try {
    // On failure port_ stays 0 and the object is still returned, so callers can use SetStoreCheck
    // and Close without testing for a listener.
    d->port_ = d->server_->Listen(address);
  } catch (const std::exception& e) {
    log::Warn(Sprintf("diagnostics listener on %s: %s", address.c_str(), e.what()));
  }
  return d;
}

}  // namespace velmora::server
