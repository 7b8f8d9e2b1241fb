// Load generator of the live rooms.
//
// Starts the live routes on a loopback port in a child process (so the server's CPU time and
// memory can be read from /proc), initialises one room, connects N devices that each send a
// pose update at a fixed rate (the send time travels in the entry's vec[0]) and one device that
// broadcasts at a fixed rate (the send time is the broadcast's content), and reports frames
// delivered per second, update-to-peer and broadcast latencies, the server's CPU use and its
// memory per device. Optionally one more device connects and never reads (a stalled device).
// Every run stops by itself after warm-up plus the measured window.
//
//   live_load --devices 100 --fps 60 [--seconds 8] [--rate 30] [--broadcast 10] [--stall 1]
//             [--metrics 0]   (the server counts nothing: bench/metrics sets both side by side)
//             [--flush-us N]  (the live rooms' write pacing in microseconds; default: the server's)
//             [--windows N]   (broadcast mode: N windows in a row from one server, one line each)
//
// Broadcast mode (--mode broadcast): every device sends a time-stamped broadcast of --size
// bytes at --rate, and every device counts and times what it receives. With --server node the
// same generator drives the minimal Node relay of bench/live/relay.js instead of this server
// (the relay forwards each frame to every client); the result line is the same, so the two
// can be set side by side.
//
// Director rooms (--kind director): the same devices join a director room instead
// (/vl/director/room/client/join), so a relay run (--rate 0: no pose updates, device 0
// broadcasts at --broadcast Hz) compares the director room's fan-out with a live room's.
// --mode transition: the devices report the script loaded, device 0 is started as the
// presenter and asks for the next step at --broadcast Hz; every device times the presenter's
// request to the transition frame (action 2) it receives. --mode idle --rooms N: N director
// rooms with one connected, silent participant each; only the server's CPU is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "director/director_routes.h"
#include "director/manager.h"
#include "director/wire.h"
#include "live/live_routes.h"
#include "live/manager.h"
#include "live/wire.h"
#include "metrics/counters.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/runtime.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using velmora::live::NowNanos;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  int devices = 100;
  int fps = 60;
  int seconds = 8;
  int warmup = 2;
  int rate = 30;
  int broadcast = 10;
  int stall = 0;
  bool broadcast_mode = false;
  int size = 200;
  bool node = false;
  std::string relay;  // path of relay.js
  int metrics = 1;    // --metrics 0: the server counts nothing (bench/metrics compares both)
  bool director = false;  // --kind director
  bool transition = false;  // --mode transition
  bool idle = false;  // --mode idle
  int rooms = 0;      // --rooms (idle mode)
  int windows = 1;    // --windows (broadcast mode): windows measured in a row in one server
  int flush_us = -1;  // --flush-us: the live rooms' write pacing (-1: the server's default)
};

// The bench server's scripts: any id names the same two-stage cycle, each stage left on the
// presenter's next step.
class CycleScript final : public velmora::director::ScriptLoader {
 public:
  velmora::util::Status Load(const std::string&, std::string* content) override {
    *content = R"({"stages": {
      "S0": {"id": "S0", "isHead": true, "transitionList": [{"toStateId": "S1", "conditionList": [{"conditionType": 1}]}]},
      "S1": {"id": "S1", "transitionList": [{"toStateId": "S0", "conditionList": [{"conditionType": 1}]}]}}})";
    return velmora::util::Status::OK();
  }
};

// ---- the server side (child process) ----

[[noreturn]] void RunServer(int port_fd, int lifetime_s, bool metrics, int flush_us) {
  velmora::metrics::SetCounting(metrics);
  // The server's own log lines (every device's end at the close of a run) would bury the
  // result line.
  if (int null_fd = open("/dev/null", O_WRONLY); null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
  }
  velmora::net::Runtime runtime(0, 2);
  velmora::live::LiveSettings live_settings;
  if (flush_us >= 0) live_settings.flush_delay_us = flush_us;
  auto manager = velmora::live::SyncManager::Create(runtime.Loops(), live_settings);
  auto router = std::make_shared<velmora::net::Router>();
  velmora::live::RegisterLiveRoutes(*router, manager);
  velmora::director::DirectorSettings director_settings;
  director_settings.loader = std::make_shared<CycleScript>();
  auto director = velmora::director::SyncManager::Create(runtime.Loops(), director_settings);
  velmora::director::RegisterDirectorRoutes(*router, director);
  velmora::net::HttpServer server(runtime, router);
  uint16_t port = server.Listen("127.0.0.1:0");
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(port_fd);
  // Bounded even if the parent dies without killing us.
  std::this_thread::sleep_for(std::chrono::seconds(lifetime_s));
  _exit(0);
}

struct ProcStat {
  double cpu_s = 0;
  long rss_kb = 0;
};

ProcStat ReadProc(pid_t pid) {
  ProcStat st;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // utime and stime are fields 14 and 15 of the full line (11 and 12 after the name).
    if (f.size() > 12) st.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::stol(line.substr(6));
  return st;
}

// ---- the devices (this process) ----

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c)) out += char(c);
    else {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

bool InitRoom(uint16_t port, int fps) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, "/vl/live/init", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "app=bench&room=r&fps=" + std::to_string(fps) + "&scene=" + UrlEncode("{}");
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res.body().find("10200") != std::string::npos;
}

// A form POST to the server; the answer's body.
std::string Post(uint16_t port, const std::string& target, const std::string& form) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = form;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res.body();
}

bool CreateDirectorRoom(uint16_t port, const std::string& room) {
  return Post(port, "/vl/director/room/create", "room=" + room).find("10200") != std::string::npos &&
         Post(port, "/vl/director/room/setscene", "room=" + room + "&scene=bench&client=dev0").find("10200") !=
             std::string::npos;
}

constexpr int kObservers = 8;

struct Stats {
  bool measuring = false;
  uint64_t frames = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::vector<int64_t> update_lat;
  std::vector<int64_t> broadcast_lat;
  uint64_t skipped_sends = 0;
  uint64_t sent = 0;  // broadcasts sent in the window (broadcast mode)
  // Transition mode: when the presenter last asked for the next step (ns), and the delays to
  // the transition frames received.
  int64_t next_asked = 0;
  std::vector<int64_t> transition_lat;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(asio::io_context& io, int index, Stats& stats, bool reads, const Args& args)
      : ws_(io), timer_(io), index_(index), name_("dev" + std::to_string(index)), stats_(stats), reads_(reads),
        args_(args) {}

  bool Connect(uint16_t port) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(asio::ip::tcp::v4());
    if (!reads_) sock.set_option(asio::socket_base::receive_buffer_size(4096));
    beast::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws_.read_message_max(64 * 1024 * 1024);
    const std::string target = args_.director ? "/vl/director/room/client/join/" + room_ + "/" + name_
                                              : "/vl/live/register/bench/r/" + name_;
    ws_.handshake("127.0.0.1", target, ec);
    if (ec) return false;
    // Sends go out at once (both servers under test set this on their side too).
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) return false;
    ws_.binary(true);
    return true;
  }

  // A director participant reports the scene loaded (blocking, before the run).
  bool ReportLoaded() {
    beast::error_code ec;
    ws_.write(asio::buffer(velmora::director::EncodeControlFrame(NowNanos(), velmora::director::kActionFinishedLoading, "")), ec);
    return !ec;
  }
  void SetRoom(std::string room) { room_ = std::move(room); }

  void Start(Clock::duration period, Clock::duration offset, bool broadcaster, Clock::duration bperiod) {
    if (reads_) Read();
    if (!reads_) return;
    period_ = period;
    next_ = Clock::now() + offset;
    broadcaster_ = broadcaster;
    bperiod_ = bperiod;
    next_b_ = Clock::now() + offset;
    Tick();
  }

  void Stop() {
    stopped_ = true;
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t n) {
      if (ec) return;
      self->OnFrame(n);
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  void OnFrame(size_t n) {
    const int64_t now = NowNanos();
    if (!stats_.measuring) return;
    if (args_.transition) {
      // Every participant times the transition frames (action 2) it receives.
      DirectorSyncProto p;
      stats_.frames++;
      stats_.bytes += n;
      if (!p.ParseFromArray(buf_.data().data(), int(n)) || !p.has_control_msg()) return;
      if (p.control_msg().action() == velmora::director::kActionNext && stats_.next_asked > 0)
        stats_.transition_lat.push_back(now - stats_.next_asked);
      return;
    }
    stats_.frames++;
    stats_.bytes += n;
    if (args_.broadcast_mode) {
      // Every device times every frame: the send time sits in the frame's last 19 bytes.
      const char* p = static_cast<const char*>(buf_.data().data());
      if (n >= 19) stats_.broadcast_lat.push_back(now - std::atoll(std::string(p + n - 19, 19).c_str()));
      return;
    }
    // Only the first kObservers devices decode what they receive, so that the generator's own
    // decoding does not become what is measured.
    if (index_ >= kObservers) return;
    SyncProto p;
    if (!p.ParseFromArray(buf_.data().data(), int(n))) return;
    if (p.has_brd_msg()) {
      // The send time is the content's first 19 digits (the rest is filler).
      stats_.broadcast_lat.push_back(now - std::stoll(p.brd_msg().content().substr(0, 19)));
      return;
    }
    if (p.sync_msg().is_full()) return;
    for (const auto& e : p.sync_msg().msg_entry()) {
      stats_.entries++;
      if (e.vec_size() > 0 && e.show_id() != name_) stats_.update_lat.push_back(now - e.vec(0));
    }
  }

  void Tick() {
    if (stopped_) return;
    const auto now = Clock::now();
    if (args_.broadcast_mode) {
      if (now >= next_) {
        next_ += period_;
        Send(BroadcastFrame());
      }
      timer_.expires_at(next_);
      auto self = shared_from_this();
      timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->Tick();
      });
      return;
    }
    if (args_.transition) {
      // The presenter asks for the next step; the others only read.
      if (broadcaster_ && now >= next_b_) {
        next_b_ += bperiod_;
        stats_.next_asked = NowNanos();
        Send(velmora::director::EncodeControlFrame(stats_.next_asked, velmora::director::kActionNext, ""));
      }
      if (!broadcaster_) return;
      timer_.expires_at(next_b_);
      auto self = shared_from_this();
      timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->Tick();
      });
      return;
    }
    if (broadcaster_ && now >= next_b_) {
      next_b_ += bperiod_;
      SyncProto p;
      p.set_msg_id(NowNanos());
      p.mutable_brd_msg()->set_sender(name_);
      p.mutable_brd_msg()->set_content(std::to_string(NowNanos()));
      Send(p.SerializeAsString());
    }
    if (args_.rate > 0 && now >= next_) {
      next_ += period_;
      SyncProto p;
      p.set_msg_id(NowNanos());
      MsgEntry* e = p.mutable_sync_msg()->add_msg_entry();
      e->set_op_type(MsgEntry::UPD);
      e->set_show_id(name_);
      for (int i = 0; i < 7; ++i) e->add_pr(float(seq_ + i) * 0.01f);
      e->add_vec(NowNanos());
      e->mutable_info()->set_owner_id(name_);
      ++seq_;
      Send(p.SerializeAsString());
    }
    if (args_.rate <= 0 && !broadcaster_) return;  // a pure reader
    auto wake = args_.rate <= 0 ? next_b_ : broadcaster_ ? std::min(next_, next_b_) : next_;
    timer_.expires_at(wake);
    auto self = shared_from_this();
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->Tick();
    });
  }

  // A broadcast of args_.size bytes whose last 19 bytes are the send time.
  std::string BroadcastFrame() {
    const std::string stamp = std::to_string(NowNanos());
    SyncProto p;
    p.mutable_brd_msg()->set_sender(name_);
    std::string content(size_t(std::max(0, args_.size - 40)), 'x');
    p.mutable_brd_msg()->set_content(content + stamp);
    std::string bytes = p.SerializeAsString();
    if (stats_.measuring) stats_.sent++;
    return bytes;
  }

  void Send(std::string frame) {
    if (writing_) {
      if (stats_.measuring) stats_.skipped_sends++;
      return;  // the previous pose is still on its way: this one is dropped, as a device would
    }
    writing_ = true;
    out_ = std::move(frame);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(out_), [self](beast::error_code, size_t) { self->writing_ = false; });
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  int index_;
  std::string name_;
  std::string room_ = "r";
  Stats& stats_;
  bool reads_;
  const Args& args_;
  bool writing_ = false;
  bool stopped_ = false;
  bool broadcaster_ = false;
  std::string out_;
  Clock::duration period_{}, bperiod_{};
  Clock::time_point next_{}, next_b_{};
  int seq_ = 0;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return double(v[k]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--devices") a.devices = v;
    else if (k == "--fps") a.fps = v;
    else if (k == "--seconds") a.seconds = v;
    else if (k == "--rate") a.rate = v;
    else if (k == "--broadcast") a.broadcast = v;
    else if (k == "--stall") a.stall = v;
    else if (k == "--warmup") a.warmup = v;
    else if (k == "--size") a.size = v;
    else if (k == "--mode") {
      const std::string mode = argv[i + 1];
      a.broadcast_mode = mode == "broadcast";
      if (mode == "transition") a.transition = a.director = true;
      if (mode == "idle") a.idle = a.director = true;
    }
    else if (k == "--server") a.node = std::string(argv[i + 1]) == "node";
    else if (k == "--relay") a.relay = argv[i + 1];
    else if (k == "--metrics") a.metrics = v;
    else if (k == "--kind") a.director = std::string(argv[i + 1]) == "director";
    else if (k == "--rooms") a.rooms = v;
    else if (k == "--flush-us") a.flush_us = v;
    else if (k == "--windows") a.windows = v;
  }
  if (a.idle) a.rate = 0;  // idle participants send nothing
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const int lifetime = a.warmup + a.seconds * std::max(1, a.windows) + 60;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (a.node) {
      // The Node relay prints its port on its first line.
      dup2(fds[1], 1);
      close(fds[1]);
      const std::string dir = a.relay.substr(0, a.relay.rfind('/')) + "/node/node_modules";
      setenv("NODE_PATH", dir.c_str(), 1);
      execlp("node", "node", a.relay.c_str(), (char*)nullptr);
      _exit(127);
    }
    RunServer(fds[1], lifetime, a.metrics != 0, a.flush_us);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (a.node) {
    char buf[32] = {};
    size_t n = 0;
    while (n < sizeof buf - 1 && read(fds[0], buf + n, 1) == 1 && buf[n] != '\n') ++n;
    port = uint16_t(std::atoi(buf));
  } else if (read(fds[0], &port, sizeof port) != sizeof port) {
    return 1;
  }
  close(fds[0]);
  if (port == 0) return 1;

  int rc = 0;
  {
    if (a.idle) {
      // Rooms with one silent participant each; the server's CPU over the window.
      asio::io_context io;
      Stats stats;
      std::vector<std::shared_ptr<Device>> devices;
      for (int i = 0; i < a.rooms && rc == 0; ++i) {
        const std::string room = "idle" + std::to_string(i);
        auto d = std::make_shared<Device>(io, 0, stats, true, a);
        d->SetRoom(room);
        if (!CreateDirectorRoom(port, room) || !d->Connect(port)) rc = 1;
        devices.push_back(d);
      }
      for (auto& d : devices) d->Start(std::chrono::seconds(1), {}, false, std::chrono::seconds(1));
      io.run_for(std::chrono::seconds(a.warmup));
      const ProcStat before = ReadProc(child);
      const auto t0 = Clock::now();
      io.run_for(std::chrono::seconds(a.seconds));
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      const ProcStat after = ReadProc(child);
      std::printf("kind=director mode=idle rooms=%d cpu=%.2f cpu_ms_per_s=%.3f rss=%ld\n", a.rooms,
                  100.0 * (after.cpu_s - before.cpu_s) / elapsed, 1000.0 * (after.cpu_s - before.cpu_s) / elapsed,
                  after.rss_kb);
      for (auto& d : devices) d->Stop();
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return rc;
    }
    if (a.director && !CreateDirectorRoom(port, "r")) {
      std::fprintf(stderr, "director room set-up failed\n");
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 1;
    }
    if (!a.node && !a.director && !InitRoom(port, a.fps)) {
      std::fprintf(stderr, "init failed\n");
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcStat base = ReadProc(child);

    asio::io_context io;
    Stats stats;
    std::vector<std::shared_ptr<Device>> devices;
    for (int i = 0; i < a.devices + a.stall; ++i) {
      auto d = std::make_shared<Device>(io, i, stats, i < a.devices, a);
      if (!d->Connect(port)) {
        std::fprintf(stderr, "device %d could not connect\n", i);
        rc = 1;
        break;
      }
      devices.push_back(d);
    }
    if (a.transition && rc == 0) {
      // Everyone has loaded the scene; device 0 is started as the presenter.
      for (auto& d : devices) {
        if (!d->ReportLoaded()) rc = 1;
      }
      std::string answer;
      for (int tries = 0; tries < 200; ++tries) {
        answer = Post(port, "/vl/director/room/start", "room=r&client=dev0");
        if (answer.find("40302") == std::string::npos) break;  // the reports are still on their way
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (answer.find("10200") == std::string::npos) {
        std::fprintf(stderr, "start failed: %s\n", answer.c_str());
        rc = 1;
      }
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1, a.rate));
    const auto bperiod = std::chrono::nanoseconds(1'000'000'000 / std::max(1, a.broadcast));
    for (size_t i = 0; i < devices.size(); ++i)
      devices[i]->Start(period, period * long(i) / long(devices.size()), i == 0 && a.broadcast > 0, bperiod);

    io.run_for(std::chrono::seconds(a.warmup));
    // --windows N (broadcast mode): the same server process is measured N windows in a row,
    // each earlier window on a line of its own, so that anything growing inside one server
    // shows; the last window gives the usual result line.
    for (int w = 1; a.broadcast_mode && w < a.windows; ++w) {
      const ProcStat wb = ReadProc(child);
      stats.measuring = true;
      const auto w0 = Clock::now();
      io.run_for(std::chrono::seconds(a.seconds));
      stats.measuring = false;
      const double el = std::chrono::duration<double>(Clock::now() - w0).count();
      const ProcStat wa = ReadProc(child);
      const double expected = double(stats.sent) * double(a.devices);
      std::printf("window=%d deliveries/s=%.0f ratio=%.4f p99=%.2f cpu=%.1f rss=%ld cpu_us_per_delivery=%.3f\n", w,
                  double(stats.frames) / el, expected > 0 ? double(stats.frames) / expected : 0.0,
                  Percentile(stats.broadcast_lat, 0.99), 100.0 * (wa.cpu_s - wb.cpu_s) / el, wa.rss_kb,
                  stats.frames > 0 ? (wa.cpu_s - wb.cpu_s) * 1e6 / double(stats.frames) : 0.0);
      std::fflush(stdout);
      stats.frames = stats.sent = stats.bytes = 0;
      stats.broadcast_lat.clear();
    }
    const ProcStat before = ReadProc(child);
    stats.measuring = true;
    const auto t0 = Clock::now();
    io.run_for(std::chrono::seconds(a.seconds));
    stats.measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const ProcStat after = ReadProc(child);
    for (auto& d : devices) d->Stop();
    io.run_for(std::chrono::milliseconds(200));

    if (a.transition) {
      std::printf("kind=director mode=transition devices=%d rate=%d transitions=%zu p50=%.2f p99=%.2f max=%.2f "
                  "cpu=%.1f\n",
                  a.devices, a.broadcast, stats.transition_lat.size(), Percentile(stats.transition_lat, 0.5),
                  Percentile(stats.transition_lat, 0.99), Percentile(stats.transition_lat, 1.0),
                  100.0 * (after.cpu_s - before.cpu_s) / elapsed);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return rc;
    }
    if (!a.broadcast_mode && a.rate <= 0) {
      // Relay: device 0's broadcasts as the observers received them.
      std::printf("kind=%s mode=relay devices=%d broadcast=%d n=%zu p50=%.2f p99=%.2f max=%.2f cpu=%.1f\n",
                  a.director ? "director" : "live", a.devices, a.broadcast, stats.broadcast_lat.size(),
                  Percentile(stats.broadcast_lat, 0.5), Percentile(stats.broadcast_lat, 0.99),
                  Percentile(stats.broadcast_lat, 1.0), 100.0 * (after.cpu_s - before.cpu_s) / elapsed);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return rc;
    }
    if (a.broadcast_mode) {
      const double expected = double(stats.sent) * double(a.devices);
      const double cpu = 100.0 * (after.cpu_s - before.cpu_s) / elapsed;
      const double dps = double(stats.frames) / elapsed;
      // One line of fields a script can set side by side.
      std::printf("server=%s devices=%d rate=%d size=%d deliveries/s=%.0f ratio=%.4f p50=%.2f p99=%.2f max=%.2f "
                  "cpu=%.1f rss=%ld cpu_us_per_delivery=%.3f\n",
                  a.node ? "node" : "velmora", a.devices, a.rate, a.size, dps,
                  expected > 0 ? double(stats.frames) / expected : 0.0, Percentile(stats.broadcast_lat, 0.5),
                  Percentile(stats.broadcast_lat, 0.99), Percentile(stats.broadcast_lat, 1.0), cpu, after.rss_kb,
                  dps > 0 ? (after.cpu_s - before.cpu_s) * 1e6 / double(stats.frames) : 0.0);
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return rc;
    }
    const double per_dev_kb = devices.empty() ? 0 : double(after.rss_kb - base.rss_kb) / double(devices.size());
    std::printf(
        "devices=%d stalled=%d fps=%d rate=%dHz broadcast=%dHz | frames/s=%.0f observed entries/s=%.0f MB/s=%.1f | "
        "update p50=%.2fms p99=%.2fms max=%.2fms (n=%zu) | broadcast p50=%.2fms p99=%.2fms max=%.2fms | "
        "server cpu=%.0f%% rss=%ldKB base=%ldKB per-device=%.1fKB | skipped sends=%llu\n",
        a.devices, a.stall, a.fps, a.rate, a.broadcast, double(stats.frames) / elapsed,
        double(stats.entries) / elapsed, double(stats.bytes) / elapsed / 1e6,
        Percentile(stats.update_lat, 0.5), Percentile(stats.update_lat, 0.99),
        Percentile(stats.update_lat, 1.0), stats.update_lat.size(),
        Percentile(stats.broadcast_lat, 0.5), Percentile(stats.broadcast_lat, 0.99),
        Percentile(stats.broadcast_lat, 1.0), 100.0 * (after.cpu_s - before.cpu_s) / elapsed,
        after.rss_kb, base.rss_kb, per_dev_kb, (unsigned long long)stats.skipped_sends);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return rc;
}
