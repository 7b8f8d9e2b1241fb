// What the listener and its connections share, kept free of Beast so the listener
// (http_server.cpp) compiles without it. The connection itself is net/http_session.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/body_budget.h"
#include "net/http_server.h"

namespace velmora::net {

class Runtime;

// The open connections of one front, against its cap. A slot is taken when a connection is
// accepted and given back when the last holder of the slot lets it go: the HTTP connection,
// or the WebSocket connection it was handed over to. Thread-safe.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // cap 0: no bound.
  explicit ConnectionSlots(size_t cap) : cap_(cap) {}
  // A slot for a new connection, or nullptr when cap connections are open already.
  std::shared_ptr<void> Take();
  size_t Open() const { return open_.load(); }
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  std::atomic<size_t> open_{0};
};

// What every connection of one server shares. Connections hold it by shared pointer, so it
// stays valid for a connection that is still finishing after its server went away.
struct FrontContext {
  Runtime& runtime;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::shared_ptr<BodyBudget> budget;          // limits.body_memory_budget, shared by all
  std::shared_ptr<ConnectionSlots> connections;  // limits.max_connections
  std::shared_ptr<metrics::HttpMetrics> metrics;  // null: nothing is counted
};

// Completion handler for co_spawn at the network edge. An exception that escapes the spawned
// coroutine is logged at ERROR with `what` (what the coroutine was doing) and goes no further:
// nothing one connection does may end the process.
struct LogEscapedException {
  std::string what;
  void operator()(std::exception_ptr e) const;
};

// Serves one accepted socket until the connection ends: spawns the connection's coroutine on
// the socket's executor (a strand) and returns at once. An exception inside the connection
// ends that connection only; it is logged at ERROR. slot (from front->connections) goes with
// the connection, to a WebSocket route too. Thread-safe.
void StartConnection(std::shared_ptr<const FrontContext> front, boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<void> slot);

}  // namespace velmora::net
