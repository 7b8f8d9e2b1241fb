// The built server executable as a process of its own, for tests that need a second
// instance of this server (a cloud server) or that kill and restart one: its own folder
// (configuration, data, logs), its own loopback port, a given access token. Killed when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace velmora::testing {

class ServerProcess {
 public:
  // Prepares the folder for the executable exe (tests pass VELMORA_SERVER_EXE):
  // service_conf.toml with service_port on a fresh loopback port and the extra TOML lines
  // given, and xToken = token. Nothing runs before Start.
  ServerProcess(std::string exe, std::string token, std::string extra_toml = "");
  ~ServerProcess();  // Kill
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the executable in its folder (data under data/, work files under tmp/).
  void Start();
  // Asks ping until the server answers; false when it never did or the process ended.
  bool WaitReady();
  // SIGKILL, no clean-up of any kind (what a crash or a power cut leaves).
  void Kill();
  // SIGTERM, then waits for the process to end; its exit status (-1 when not running).
  int Terminate();

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  // The diagnostics listener's port (metrics, task progress, health).
  uint16_t diag_port() const { return diag_port_; }
  // The server's folder; its log is logs/velmora.log below it.
  const TempDir& dir() const { return run_; }
  std::string LogText() const;

 private:
  TempDir run_;
  uint16_t port_;
  uint16_t diag_port_;
  std::string exe_;
  std::string token_;
  pid_t pid_ = -1;
};

}  // namespace velmora::testing
