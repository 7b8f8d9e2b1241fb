// The real HTTP front on a loopback socket, for tests that talk to routes over HTTP: a
// runtime (I/O threads and worker pool) and a server on 127.0.0.1 with an ephemeral port.
//
//   auto router = std::make_shared<net::Router>();
//   RegisterXRoutes(*router, ...);
//   testing::LoopbackFront front(router);
//   auto answer = testing::Get(front.Url("/x/y"));
//
// Routes that need the runtime before they exist (room managers on its I/O context) make the
// front first and start it after:
//
//   testing::LoopbackFront front;             // runtime only
//   auto manager = Manager::Create(front.runtime().Io());
//   ... register routes ...
//   front.Start(router);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "net/runtime.h"

namespace velmora::testing {

struct LoopbackFrontOptions {
  size_t io_threads = 2;
  size_t workers = 4;
  net::ServerLimits limits;
};

class LoopbackFront {
 public:
  // Makes the runtime; no server yet (see Start).
  explicit LoopbackFront(LoopbackFrontOptions options = {});
  // Makes the runtime and starts serving router at once.
  explicit LoopbackFront(std::shared_ptr<const net::Router> router, LoopbackFrontOptions options = {});
  // StopServer, then stops the runtime (joins its threads).
  ~LoopbackFront();
  LoopbackFront(const LoopbackFront&) = delete;
  LoopbackFront& operator=(const LoopbackFront&) = delete;

  // Serves router on 127.0.0.1 and an ephemeral port. Call once. Throws std::system_error
  // when the port cannot be bound (a broken test machine, not a test failure to handle).
  void Start(std::shared_ptr<const net::Router> router);
  // Stops accepting and lets the server go; the runtime keeps running, so rooms and
  // connections can still be ended on its threads. Safe to call more than once.
  void StopServer();
  // Where the server started by Start counts its requests and connections (null: nowhere).
  void CountInto(std::shared_ptr<metrics::HttpMetrics> m) { metrics_ = std::move(m); }

  net::Runtime& runtime() { return runtime_; }
  // The bound port (0 before Start).
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  const std::string& base_url() const { return base_; }
  // base_url() + path; path starts with '/'.
  std::string Url(std::string_view path) const { return base_ + std::string(path); }

 private:
  LoopbackFrontOptions options_;
  net::Runtime runtime_;
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<metrics::HttpMetrics> metrics_;
  uint16_t port_ = 0;
  std::string base_;
};

}  // namespace velmora::testing
