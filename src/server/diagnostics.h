// The diagnostics listener: a small side server with process figures for operators.
#pragma once

#include <memory>
#include <string>

namespace velmora::net {
class Runtime;
class HttpServer;
}  // namespace velmora::net

namespace velmora::server {

// Serves GET /debug/pprof/ (threads, memory, open descriptors, uptime as plain text) on
// address. Errors are logged and otherwise ignored: the server runs without it.
std::unique_ptr<net::HttpServer> StartDiagnostics(net::Runtime& runtime, const std::string& address);

}  // namespace velmora::server
