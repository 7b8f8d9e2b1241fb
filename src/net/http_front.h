// What the listener and its connections share, kept free of Beast so the listener
// (http_server.cpp) compiles without it. The connection itself is net/http_session.h.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/http_server.h"

namespace velmora::net {

class Runtime;

// What every connection of one server shares. Connections hold it by shared pointer, so it
// stays valid for a connection that is still finishing after its server went away.
struct FrontContext {
  Runtime& runtime;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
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
// ends that connection only; it is logged at ERROR. Thread-safe.
void StartConnection(std::shared_ptr<const FrontContext> front, boost::asio::ip::tcp::socket socket);

}  // namespace velmora::net
