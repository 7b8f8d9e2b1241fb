// The server executable from the outside: command line, configuration errors, start-up
// failures, a full start answering ping and a login, and the orderly stop on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "support/ws_client.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using testing::RunProcess;
using testing::TempDir;

const std::string kServer = VELMORA_SERVER_EXE;

// The loopback address with port (0: any free one).
sockaddr_in Loopback(uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A port nobody listens on right now.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Keeps the child's listener and data inside the test: its own diagnostics port and data
// folders under dir.
std::vector<std::string> QuietEnv(uint16_t diag_port, const std::string& dir) {
  return {"SERVICECONFIGS_DIAGADDR=127.0.0.1:" + std::to_string(diag_port),
          "SERVICECONFIGS_DBDIR=" + dir + "/data/db",
          "SERVICECONFIGS_LEDISDIR=" + dir + "/data/cache",
          "SERVICECONFIGS_HLSCONFIG_WORKDIR=" + dir + "/tmp/work_dir",
          "SERVICECONFIGS_HLSCONFIG_HLSDIR=" + dir + "/data/stream"};
}

TEST(Startup, ConfigurationErrorsExitWithStatus2) {
  TempDir cwd;
  cwd.Write("bad.toml", "service_port = 80\n");
  cwd.Write("service_conf.toml", "service_port = \":1\"\n");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string needle;
  };
  const Case cases[] = {
      {"no file at the default path", {}, {}, "service_conf.toml"},
      {"named file missing", {"-configfilepath", "nothere.toml"}, {}, "nothere.toml"},
      {"value of the wrong type", {"-configfilepath=bad.toml"}, {}, "service_port"},
      {"environment value that does not parse", {"-configfilepath", "service_conf.toml"},
       {"SERVICECONFIGS_HLSCONFIG_HLSTIME=ten"}, "SERVICECONFIGS_HLSCONFIG_HLSTIME"},
      {"unknown option", {"-port", "1"}, {}, "flag provided but not defined: -port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir run;
    std::filesystem::copy(cwd.path(), run.path(), std::filesystem::copy_options::recursive);
    if (tc.what == "no file at the default path") std::filesystem::remove(run.path() / "service_conf.toml");
    auto env = QuietEnv(FreePort(), run.str());
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    auto r = RunProcess(kServer, tc.args, run.str(), env);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.stderr_text.find(tc.needle), std::string::npos) << r.stderr_text;
  }
}

TEST(Startup, UnsupportedLocaleStopsStartUp) {
  TempDir run;
  run.Write("service_conf.toml", "service_port = \":1\"\nlocale = \"fr-fr\"\n");
  auto r = RunProcess(kServer, {}, run.str(), QuietEnv(FreePort(), run.str()));
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.stderr_text.find("Locale 'fr-fr' is not supported."), std::string::npos) << r.stderr_text;
}

TEST(Startup, StoreThatCannotBeOpenedStopsStartUp) {
  struct Case {
    std::string what;
    std::string env;
    std::string needle;
  };
  const Case cases[] = {
      {"unknown engine", "SERVICECONFIGS_DBENGINE=paper", "paper"},
      {"data folder is a file", "SERVICECONFIGS_DBDIR=<dir>/occupied", "occupied"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir run;
    run.Write("service_conf.toml", "service_port = \":1\"\n");
    run.Write("occupied", "a file, not a folder");
    auto env = QuietEnv(FreePort(), run.str());
    std::string extra = tc.env;
    if (auto at = extra.find("<dir>"); at != std::string::npos) extra.replace(at, 5, run.str());
    env.push_back(extra);
    auto r = RunProcess(kServer, {}, run.str(), env);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.stderr_text.find("cannot open the document store"), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(tc.needle), std::string::npos) << r.stderr_text;
  }
}

TEST(Startup, PortInUseStopsWithTheError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TempDir run;
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\"\n");
  auto r = RunProcess(kServer, {}, run.str(), QuietEnv(FreePort(), run.str()));
  ::close(fd);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.stderr_text.find("panic:"), std::string::npos) << r.stderr_text;
}

// Asks the server on port for ping until it answers, for up to about 15 s; status 0 when it
// never did.
testing::HttpAnswer WaitForPing(uint16_t port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/vl/portal/ping";
  for (int i = 0; i < 300; ++i) {
    try {
      return testing::Get(url);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return {};
}

// Starts the server in run (its configuration names port) and waits until it answers ping;
// *answer holds that answer (status 0 when it never came).
// Ends a server a test started if the test leaves early (a failed assertion).
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// extra_env adds variables; soft_files > 0 starts the server with that soft open-file limit.
pid_t StartServer(const TempDir& run, uint16_t port, testing::HttpAnswer* answer,
                  const std::vector<std::string>& extra_env = {}, rlim_t soft_files = 0) {
  auto env = QuietEnv(FreePort(), run.str());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(run.str().c_str()) != 0) ::_exit(127);
    if (soft_files > 0) {
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = std::min(soft_files, lim.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (auto& e : env) ::putenv(e.data());
    ::execl(kServer.c_str(), kServer.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) *answer = WaitForPing(port);
  return pid;
}

TEST(Startup, StartsServesPingAndLoginAndLogsTheSequenceUntilTheStop) {
  TempDir run;
  uint16_t port = FreePort();
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  testing::HttpAnswer answer;
  pid_t pid = StartServer(run, port, &answer);
  ASSERT_GT(pid, 0);
  // The built-in administrator logs in with the configured defaults.
  testing::HttpAnswer login;
  if (answer.status == 200) {
    login = testing::Fetch({"POST", "http://127.0.0.1:" + std::to_string(port) + "/login",
                            {"Content-Type: application/x-www-form-urlencoded"},
                            "email=admin%40velmora.local&password=Velmora.Admin1", {}});
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "pong");
  EXPECT_EQ(login.status, 200);
  nlohmann::json envelope = nlohmann::json::parse(login.body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << login.body;
  EXPECT_EQ(envelope["code"], 10200) << login.body;
  EXPECT_NE(login.Header("set-cookie").find("vlsession="), std::string::npos);
  // An orderly stop: status 0, and the log flushed with the stop's own line in it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing of the run stays behind in shared memory (the database driver's counters).
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(pid)));

  // The log file holds the start-up lines in order, in the record format.
  std::string log = testing::ReadFile(run.path() / "logs" / "velmora.log");
  const char* lines[] = {"Initializing: logging enabled.", "Using config file: ./service_conf.toml",
                         "Initializing: loading configurations.", "Initializing: running with",
                         "Initializing: setting seed for random number generator.", "Initializing: finish setting auth.",
                         "Initializing: finish setting cache.", "Initializing: finish preparing env.",
                         "Initializing live...", "Initializing local file system...", "Initializing file uploader mgr...",
                         "System initialization done.", "Velmora Server is now ready!",
                         "Stopping on signal 15."};
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(log.find("] [INFO] (startup.cpp:"), std::string::npos) << log;
  EXPECT_EQ(log.find("exiting anyway"), std::string::npos) << log;
}

// A device connected to a live room when the stop comes: the rooms are discarded and the
// threads joined in order, the device's connection ends, and the process still ends with
// status 0 and its log flushed.
TEST(Startup, StopsInOrderWithADeviceInALiveRoom) {
  TempDir run;
  uint16_t port = FreePort();
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  testing::HttpAnswer answer;
  pid_t pid = StartServer(run, port, &answer);
  ASSERT_GT(pid, 0);
  KillOnExit guard{pid};
  ASSERT_EQ(answer.status, 200);

  testing::HttpAnswer init = testing::Fetch({"POST", "http://127.0.0.1:" + std::to_string(port) + "/vl/live/init",
                                             {"Content-Type: application/x-www-form-urlencoded"},
                                             "app=demo&room=r1&scene=%7B%7D", {}});
  ASSERT_EQ(init.status, 200);
  nlohmann::json initialized = nlohmann::json::parse(init.body, nullptr, false);
  ASSERT_TRUE(initialized.is_object()) << init.body;
  ASSERT_EQ(initialized["code"], 10200) << init.body;
  testing::WsClient device;
  ASSERT_TRUE(device.Connect(port, "/vl/live/register/demo/r1/dev1")) << device.status << " " << device.body;
  ASSERT_TRUE(device.Read().has_value()) << "close code " << device.close_code;  // the full scene

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The connection is over: a room-gone close frame when it got out in time, or the
  // connection's end with the process.
  while (device.Read().has_value()) {
  }
  EXPECT_FALSE(device.timed_out);
  EXPECT_TRUE(device.close_code == 1001 || device.close_code == 1006) << device.close_code;

  const std::string log = testing::ReadFile(run.path() / "logs" / "velmora.log");
  EXPECT_NE(log.find("Stopping on signal 15."), std::string::npos) << log;
  EXPECT_EQ(log.find("exiting anyway"), std::string::npos) << log;
}

// Out of file descriptors, the server cannot take the connections waiting for it: it pauses
// between tries (one log line for the whole episode) instead of spinning, and serves again
// once descriptors are free.
// TCP sockets of process pid that are connections rather than listeners: the server is
// still finishing a connection while it holds one.
size_t ConnectionsHeld(pid_t pid) {
  std::map<std::string, std::string> state;  // socket inode -> TCP state ("0A" listening)
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(testing::ReadFile(table));
    std::string line;
    std::getline(lines, line);  // column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      if (f.size() > 9) state[f[9]] = f[3];
    }
  }
  size_t held = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || link.rfind("socket:[", 0) != 0) continue;
    auto it = state.find(link.substr(8, link.size() - 9));
    held += it != state.end() && it->second != "0A";
  }
  return held;
}

TEST(Startup, AcceptFailuresPauseAndRecover) {
  TempDir run;
  uint16_t port = FreePort();
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  testing::HttpAnswer answer;
  pid_t pid = StartServer(run, port, &answer);
  ASSERT_GT(pid, 0);
  KillOnExit guard{pid};
  ASSERT_EQ(answer.status, 200);

  // The start-up ping's connection is let go first. With no descriptor free, code that runs
  // for the first time may be reported by the sanitizers' type check, which needs a pipe of
  // its own to read memory safely ("invalid vptr", though the object is sound); the
  // connection's teardown is such code, so it must not fall inside the window below.
  for (int i = 0; i < 3000 && ConnectionsHeld(pid) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ConnectionsHeld(pid), 0u);
  // The soft limit goes down to what the server holds now; the hard limit stays, so the soft
  // one can be raised again afterwards.
  size_t open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) open_fds += !e.is_directory();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight{open_fds, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the backlog
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  testing::HttpAnswer again = WaitForPing(port);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  guard.pid = -1;
  EXPECT_EQ(again.status, 200);

  const std::string log = testing::ReadFile(run.path() / "logs" / "velmora.log");
  size_t failures = 0;
  for (size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) ++failures;
  // Other descriptors of the server may come and go meanwhile, letting one connection in
  // now and then, so there may be a few runs of failures; a loop that retried at once would
  // have logged thousands in that time.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 15u) << log.substr(0, 2000);
  EXPECT_NE(log.find("accepting connections again"), std::string::npos);
}

// A connected loopback socket that has had one ping answered on it (so the server holds it),
// or -1.
int PingedConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string ping = "GET /vl/portal/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buf[4096];
  while (answer.find("pong") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// Everything the server sends on a fresh connection until it closes it.
std::string ReadUntilClosed(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Started with a low soft open-file limit, the server raises it to the hard one and logs
// both; the connection cap (here a setting) refuses what is over it, logged, while the
// connections it holds go on being served.
TEST(Startup, RaisesTheOpenFileLimitAndCapsConnections) {
  TempDir run;
  uint16_t port = FreePort();
  run.Write("service_conf.toml", "service_port = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t soft = std::min<rlim_t>(256, own.rlim_max);
  testing::HttpAnswer answer;
  pid_t pid = StartServer(run, port, &answer, {"SERVICECONFIGS_MAXCONNECTIONS=2"}, soft);
  ASSERT_GT(pid, 0);
  KillOnExit guard{pid};
  ASSERT_EQ(answer.status, 200);

  rlimit running{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &running), 0);
  EXPECT_EQ(running.rlim_cur, own.rlim_max);

  // The pings of the start may still hold their connections for a moment: take the two
  // places as soon as they are free.
  std::vector<int> held;
  for (int i = 0; i < 500 && held.size() < 2; ++i) {
    int fd = PingedConnection(port);
    if (fd >= 0) {
      held.push_back(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(held.size(), 2u);
  const std::string refused = ReadUntilClosed(port);
  // The held connections still answer.
  const std::string ping = "GET /vl/portal/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(held[0], ping.data(), ping.size(), MSG_NOSIGNAL);
  std::string again;
  char buf[4096];
  for (ssize_t n; (n = ::recv(held[0], buf, sizeof buf, 0)) > 0;) again.append(buf, static_cast<size_t>(n));
  for (int fd : held) ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  guard.pid = -1;

  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
  EXPECT_NE(again.find("pong"), std::string::npos) << again;
  const std::string log = testing::ReadFile(run.path() / "logs" / "velmora.log");
  const std::string limits = Sprintf("open-file limit: soft %llu (was %llu), hard %llu",
                                     static_cast<unsigned long long>(own.rlim_max),
                                     static_cast<unsigned long long>(soft),
                                     static_cast<unsigned long long>(own.rlim_max));
  EXPECT_NE(log.find(limits), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("refused: 2 connections are open"), std::string::npos) << log.substr(0, 3000);
}

}  // namespace
}  // namespace velmora
