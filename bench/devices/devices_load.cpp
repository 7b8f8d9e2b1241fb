// Load generator for the device services. Starts the server (its own process, its own
// folder), stand-in portals on 127.0.61.2, .3, ... that "install" for a set time, adds them
// through the server, uploads one package, then measures:
//   1. updateById on one device (the reference) and on all devices at once: wall time and
//      the server's peak resident memory above its idle level during the call;
//   2. the device listing with some portals silent, against the portal time-out (15 s).
// The stand-in portals run in this process, so the server's own share is told apart: the
// CPU time of the server process and of this process are read for each call, and by default
// (--pin 1, with two CPUs or more) the server runs on the first CPU and this process on the
// others, as taskset would place them, so the stand-ins' TLS work does not take the server's
// CPU during its wall time.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/device_portal.h"
#include "net/http_client.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Args {
  std::string server;
  int devices = 20;
  int hang = 5;
  int package_mib = 50;
  int install_ms = 2000;
  int pin = 1;  // server on CPU 0, stand-ins on the rest (when there are two CPUs or more)
};

std::string base;
std::string cookie;

net::HttpResponse Call(const std::string& method, const std::string& path, const std::string& form,
                       std::vector<net::FormPart> parts = {}) {
  net::HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.proxy_from_environment = false;
  req.idle_timeout = std::chrono::minutes(10);
  if (!cookie.empty()) req.headers.Set("Cookie", cookie);
  if (!parts.empty()) {
    req.form = std::move(parts);
  } else if (!form.empty()) {
    req.body = form;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  net::HttpResponse resp;
  util::Status st = net::HttpClient().Do(req, &resp);
  if (!st.ok()) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), st.message().c_str());
    std::exit(1);
  }
  return resp;
}

bool Succeeded(const net::HttpResponse& r) { return r.body.find("\"code\": 10200") != std::string::npos; }

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// CPU seconds (user + system) a process has used so far, all its threads included.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {  // field 3 is the state
    if (n == 14) utime = std::stoull(field);
    if (n == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Wall time of fn, the server's peak resident memory above its level before the call, and
// the CPU time the server and this process (stand-in portals and client) used during it.
struct Measure {
  double seconds;
  long peak_above_idle_kib;
  double server_cpu;
  double standin_cpu;
};

template <class Fn>
Measure Measured(pid_t pid, Fn fn) {
  const long idle = RssKiB(pid);
  const double server_cpu0 = CpuSeconds(pid), self_cpu0 = CpuSeconds(::getpid());
  std::atomic<bool> done{false};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      long now = RssKiB(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  fn();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  return {seconds, peak - idle, CpuSeconds(pid) - server_cpu0, CpuSeconds(::getpid()) - self_cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--server") a.server = next();
    else if (arg == "--devices") a.devices = std::atoi(next().c_str());
    else if (arg == "--hang") a.hang = std::atoi(next().c_str());
    else if (arg == "--package-mib") a.package_mib = std::atoi(next().c_str());
    else if (arg == "--install-ms") a.install_ms = std::atoi(next().c_str());
    else if (arg == "--pin") a.pin = std::atoi(next().c_str());
  }
  // Where the server and the stand-ins run: CPU 0 for the server, the others for this process.
  cpu_set_t all, server_cpus, standin_cpus;
  CPU_ZERO(&server_cpus);
  CPU_ZERO(&standin_cpus);
  bool pinned = false;
  if (a.pin && ::sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= 2) {
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      if (first < 0) {
        first = c;
        CPU_SET(c, &server_cpus);
      } else {
        CPU_SET(c, &standin_cpus);
      }
    }
    pinned = ::sched_setaffinity(0, sizeof standin_cpus, &standin_cpus) == 0;
  }
  if (a.hang > a.devices) a.hang = a.devices;

  const fs::path dir = fs::temp_directory_path() / ("velmora_devices_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "work");
  const int port = 20000 + ::getpid() % 20000;
  base = "http://127.0.0.1:" + std::to_string(port);
  {
    std::ofstream conf(dir / "work" / "bench.toml");
    conf << "service_port = \"127.0.0.1:" << port << "\"\n"
         << "db_dir = \"" << (dir / "db").string() << "\"\nledis_dir = \"" << (dir / "cache").string() << "\"\n"
         << "diag_addr = \"127.0.0.1:" << port + 1 << "\"\n"
         << "device_packages_dir = \"" << (dir / "packages").string() << "\"\n"
         << "[hls_conf]\nwork_dir = \"" << (dir / "workdir").string() << "\"\nhls_dir = \"" << (dir / "hls").string()
         << "\"\n";
  }
  pid_t server = ::fork();
  if (server == 0) {
    if (pinned) ::sched_setaffinity(0, sizeof server_cpus, &server_cpus);
    fs::current_path(dir / "work");
    std::freopen("server.out", "w", stdout);
    std::freopen("server.err", "w", stderr);
    ::execl(a.server.c_str(), a.server.c_str(), "-configfilepath", "bench.toml", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  auto stop_server = [&] {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  for (int i = 0; i < 600; ++i) {
    net::HttpRequest req;
    req.url = base + "/vl/portal/ping";
    req.proxy_from_environment = false;
    net::HttpResponse resp;
    if (net::HttpClient().Do(req, &resp).ok() && resp.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  net::HttpResponse login = Call("POST", "/login", "email=admin@velmora.local&password=Velmora.Admin1");
  for (const auto& [k, v] : login.headers.All()) {
    if (k == "Set-Cookie" || k == "set-cookie") cookie = v.substr(0, v.find(';'));
  }

  std::vector<std::unique_ptr<testing::DevicePortal>> portals;
  for (int i = 0; i < a.devices; ++i) {
    testing::DevicePortalOptions o;
    o.address = "127.0.61." + std::to_string(2 + i);
    o.install_time = std::chrono::milliseconds(a.install_ms);
    o.machine_name = "BENCH-" + std::to_string(i + 1);
    portals.push_back(std::make_unique<testing::DevicePortal>(o));
  }
  auto add = [&](int i) {
    if (!Succeeded(Call("POST", "/vl/mgr/device/add", "ip=127.0.61." + std::to_string(2 + i) + "&username=admin&password=secret"))) {
      std::fprintf(stderr, "adding device %d failed\n", i + 1);
      stop_server();
      std::exit(1);
    }
  };

  // The package: a file of the given size in 1 MiB pieces of varied bytes.
  const fs::path package = dir / "Bench_1.0.0.0_x86.appx";
  {
    std::ofstream out(package, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (int m = 0; m < a.package_mib; ++m) {
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((k * 2654435761u + m) >> 13);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  if (!Succeeded(Call("POST", "/vl/mgr/application/upload", "",
                      {net::FormPart::FileFromDisk("package", package.string())}))) {
    std::fprintf(stderr, "upload failed\n");
    stop_server();
    return 1;
  }

  add(0);
  // updateById answers once every device has been handed its package; the installation then
  // runs on the device. The wall time of an install is taken to the end of the last device's
  // installation, beside the answer's own wall time.
  auto installed_after = [&](Clock::time_point start, size_t count) {
    Clock::time_point last = start;
    for (size_t i = 0; i < count; ++i) last = std::max(last, portals[i]->InstallEnd());
    return std::chrono::duration<double>(last - start).count();
  };
  Clock::time_point start = Clock::now();
  Measure one = Measured(server, [&] { Call("POST", "/vl/mgr/application/updateById", "appId=1"); });
  const double one_installed = installed_after(start, 1);
  for (int i = 1; i < a.devices; ++i) add(i);
  start = Clock::now();
  Measure many = Measured(server, [&] { Call("POST", "/vl/mgr/application/updateById", "appId=1"); });
  const double many_installed = installed_after(start, portals.size());
  int installs = 0;
  for (const auto& p : portals) installs += p->Installs();

  for (int i = 0; i < a.hang; ++i) portals[static_cast<size_t>(i)]->SetHang(true);
  Measure listing = Measured(server, [&] { Call("GET", "/vl/mgr/device/list", ""); });

  const double package_kib = a.package_mib * 1024.0;
  std::printf("updateById, %d MiB package, installed on every device (stand-ins install for %d ms): 1 device %.2f s, "
              "%d devices %.2f s, ratio %.2f (target <= 2)\n",
              a.package_mib, a.install_ms, one_installed, a.devices, many_installed, many_installed / one_installed);
  std::printf("  answered (packages handed to the devices): 1 device %.2f s, %d devices %.2f s, ratio %.2f\n",
              one.seconds, a.devices, many.seconds, many.seconds / one.seconds);
  std::printf("  installs the portals received: %d (expected %d)\n", installs, a.devices + 1);
  std::printf("  server peak RSS above idle: 1 device %.1f MiB, %d devices %.1f MiB = %.2f packages (target < 1)\n",
              one.peak_above_idle_kib / 1024.0, a.devices, many.peak_above_idle_kib / 1024.0,
              many.peak_above_idle_kib / package_kib);
  std::printf("  server CPU: 1 device %.2f s, %d devices %.2f s = %.2f s per device (1-device run: %.2f s)\n",
              one.server_cpu, a.devices, many.server_cpu, many.server_cpu / a.devices, one.server_cpu);
  std::printf("  stand-in portals and client CPU: 1 device %.2f s, %d devices %.2f s\n", one.standin_cpu, a.devices,
              many.standin_cpu);
  std::printf("  placement: %s\n", pinned ? "server pinned to the first CPU, stand-ins to the others"
                                          : "not pinned (one CPU, or --pin 0): wall times share the CPU with the stand-ins");
  std::printf("device list, %d of %d silent: %.2f s against the 15 s portal time-out, ratio %.2f (target <= 1.1)\n",
              a.hang, a.devices, listing.seconds, listing.seconds / 15.0);
  for (int i = 0; i < a.hang; ++i) portals[static_cast<size_t>(i)]->SetHang(false);
  portals.clear();
  stop_server();
  return 0;
}
