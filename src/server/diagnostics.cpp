#include "server/diagnostics.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/strings.h"
#include "net/http_server.h"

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

std::unique_ptr<net::HttpServer> StartDiagnostics(net::Runtime& runtime, const std::string& address) {
  auto router = std::make_shared<net::Router>();
  router->Sub("/debug/pprof").GET("/", ProcessFigures);
  auto server = std::make_unique<net::HttpServer>(runtime, router);
  try {
    server->Listen(address);
  } catch (const std::exception& e) {
    log::Warn(Sprintf("diagnostics listener on %s: %s", address.c_str(), e.what()));
  }
  return server;
}

}  // namespace velmora::server
