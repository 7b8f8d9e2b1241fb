/*
 * Runs the server as a forked child whose folder and ports are fixed at construction, so a Start
 * after Kill or Terminate comes back at the same address with the same data. pid_ carries the
 * state: positive while there is a child to reap, -1 otherwise. The usual order is Start,
 * WaitReady, then Kill or Terminate.
 */
#include "support/server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace velmora::testing {

using namespace std::chrono_literals;

ServerProcess::ServerProcess(std::string exe, std::string token, std::string extra_toml)
    : port_(FreePort()), diag_port_(FreePort()), exe_(std::move(exe)), token_(std::move(token)) {
  run_.Write("service_conf.toml",
             "service_port = \"127.0.0.1:" + std::to_string(port_) + "\"\n" + extra_toml + "\n");
}

ServerProcess::~ServerProcess() { Kill(); }

void ServerProcess::Start() {
  if (pid_ > 0) return;
  const std::string dir = run_.str();
  // These override settings through the environment and are built before the fork, leaving the
  // child little to do before exec.
  std::vector<std::string> env = {"SERVICECONFIGS_DIAGADDR=127.0.0.1:" + std::to_string(diag_port_),
                                  "SERVICECONFIGS_XTOKEN=" + token_,
                                  "SERVICECONFIGS_DBDIR=" + dir + "/data/db",
                                  "SERVICECONFIGS_LEDISDIR=" + dir + "/data/cache",
                                  "SERVICECONFIGS_HLSCONFIG_WORKDIR=" + dir + "/tmp/work_dir",
                                  "SERVICECONFIGS_HLSCONFIG_HLSDIR=" + dir + "/data/stream"};
  const std::string& exe = exe_;
  pid_ = ::fork();
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // putenv keeps the pointer it is given, so env must outlive the exec; the child's copy does.
    for (auto& e : env) ::putenv(e.data());
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

bool ServerProcess::WaitReady() {
  // 2400 rounds with 50 ms sleeps make about two minutes, plus the time the requests take.
  for (int i = 0; i < 2400; ++i) {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be reused; clearing pid_ keeps Kill from
      // signalling a stranger.
      pid_ = -1;
      return false;
    }
    try {
      if (Fetch({"GET", Url("/vl/portal/ping"), {}, {}, {}}).status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int ServerProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A clean exit with 0 gives 0; a child ended by SIGTERM itself (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::LogText() const {
  std::error_code ec;
  const auto path = run_.path() / "logs" / "velmora.log";
  if (!std::filesystem::exists(path, ec)) return "";
  return ReadFile(path);
}

}  // namespace velmora::testing
