// The HTTP front: accepts connections on the I/O threads, reads requests (multipart bodies
// spooled to memory and temporary files), runs the route's handlers on the worker pool behind
// recovery, compression and the cross-origin header, and writes the answers back, streaming
// bodies chunk by chunk. Connections are kept alive between requests. This file is the
// listener; each connection's steps are in net/http_session.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/router.h"

namespace velmora::metrics {
class HttpMetrics;
}

namespace velmora::net {

class Runtime;

struct ServerLimits {
  uint64_t header_limit = 64 * 1024;                    // request line and headers
  uint64_t body_limit = 64ull * 1024 * 1024;            // non-multipart bodies, held in memory
  uint64_t multipart_limit = 16ull * 1024 * 1024 * 1024;  // multipart bodies (spooled)
  uint64_t multipart_memory = 32ull * 1024 * 1024;      // multipart bytes kept in memory
  // Memory that bodies held in memory (whole non-multipart bodies, the in-memory part of
  // multipart ones) may take across all connections together; 0 means no bound. Beyond it a
  // request waits for budget before its body is invited or read.
  uint64_t body_memory_budget = 256ull * 1024 * 1024;
  int header_timeout_s = 30;    // to receive a whole request header
  int body_idle_timeout_s = 60; // between two pieces of a body
  int body_timeout_s = 3600;    // for a whole body, waiting for memory budget included
  int write_timeout_s = 120;    // to write one piece of an answer
  int keepalive_timeout_s = 75; // idle connection between requests
  // Open connections (WebSockets handed over included); 0 means no bound. A connection
  // beyond it is answered 503 and closed at once, so that descriptors stay free for files,
  // the store, the logs and the listener itself.
  size_t max_connections = 0;
};

class HttpServer {
 public:
  // metrics (may be null): where the requests and connections of this server are counted.
  HttpServer(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits = {},
             std::shared_ptr<metrics::HttpMetrics> metrics = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" or ":port" (all interfaces) and starts accepting. Returns the bound
  // port (useful with port 0). Throws std::system_error when the address cannot be bound.
  uint16_t Listen(const std::string& address);
  // Stops accepting; connections in progress finish.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the accept loop and the connections
};

// Splits "host:port" / ":port" / "[v6]:port"; an empty host means every interface.
bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port);

}  // namespace velmora::net
