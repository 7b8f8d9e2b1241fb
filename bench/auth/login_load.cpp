// Logins under load, over the real HTTP front on loopback, at the production bcrypt cost:
//
// 1. Ping's latency while 200 logins arrive at once, in three set-ups measured in one run:
//    "idle"    no logins (the reference);
//    "shared"  password work on as many threads as the HTTP front has workers, with no bound
//              on waiting logins: every worker ends up busy with (or waiting for) bcrypt, as
//              when the hashing ran on the HTTP workers themselves;
//    "pool"    the shipped set-up (one hashing thread per processor, 4 waiting at most,
//              logins beyond answered 503);
//    "pool+retry" the same, with clients that send a login answered 503 again after the
//              second its Retry-After asks for, until every login has succeeded.
// 2. Login time for an e-mail address that is not stored against a stored one (wrong
//    password), and the time of the e-mail look-up alone, which is all an unknown address
//    used to cost.
//
//   login_load [logins=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "store/embedded_store.h"

namespace {

using namespace velmora;
using namespace velmora::auth;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "admin@velmora.bench";
constexpr const char* kPassword = "Bench.pass_1";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// An account subsystem on a temporary folder, served with the account routes and a ping.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<AuthService> svc;
  std::unique_ptr<net::Runtime> runtime;
  std::unique_ptr<net::HttpServer> server;
  std::string base;

  World(size_t password_threads, size_t queue_depth) {
    char tmpl[] = "/tmp/velmora-login-load-XXXXXX";
    dir = mkdtemp(tmpl);
    std::shared_ptr<store::EmbeddedStore> db;
    if (!store::EmbeddedStore::Open((dir / "db.sqlite").string(), &db).ok()) std::abort();
    AuthSettings s;
    s.kv_dir = (dir / "cache").string();
    s.seeds = {kEmail, kPassword, "", ""};
    s.password_threads = password_threads;
    s.password_queue_depth = queue_depth;
    if (!StartAuth(db, s, &svc).ok()) std::abort();
    runtime = std::make_unique<net::Runtime>();
    auto router = std::make_shared<net::Router>();
    RegisterAccountRoutes(*router, svc, MakeAuthRequired(svc));
    router->Root().GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    server = std::make_unique<net::HttpServer>(*runtime, router);
    base = "http://127.0.0.1:" + std::to_string(server->Listen("127.0.0.1:0"));
  }
  ~World() {
    server->Close();
    runtime->Stop();
    server.reset();
    runtime.reset();
    svc.reset();
    std::filesystem::remove_all(dir);
  }
};

int Call(const std::string& method, const std::string& url, const std::string& body) {
  static const net::HttpClient client;
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.proxy_from_environment = false;
  if (!body.empty()) req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  net::HttpResponse res;
  if (!client.Do(req, &res).ok()) return 0;
  return res.status;
}

// retry: a login answered 503 is sent again after the second its Retry-After asks for.
void PingUnderLogins(const char* name, size_t password_threads, size_t queue_depth, int logins, bool retry = false) {
  World w(password_threads, queue_depth);
  std::atomic<int> done{0}, ok{0}, busy{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < logins; ++i) {
    clients.emplace_back([&] {
      const std::string form = std::string("email=") + kEmail + "&password=" + kPassword;
      int status = Call("POST", w.base + "/login", form);
      while (retry && status == 503) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        status = Call("POST", w.base + "/login", form);
      }
      if (status == 200) ++ok;
      if (status == 503) ++busy;
      ++done;
    });
  }
  // One ping every 50 ms, each on its own connection and thread, for as long as the logins
  // last (20 when there are none): a stalled front shows in every ping sent meanwhile.
  std::vector<double> pings;
  std::mutex mu;
  std::vector<std::thread> pingers;
  while (done.load() < logins || (logins == 0 && pingers.size() < 20)) {
    pingers.emplace_back([&] {
      const auto t = Clock::now();
      if (Call("GET", w.base + "/ping", "") != 200) std::fprintf(stderr, "ping failed\n");
      const double ms = Ms(Clock::now() - t);
      std::lock_guard lock(mu);
      pings.push_back(ms);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& p : pingers) p.join();
  for (auto& c : clients) c.join();
  std::printf("%-10s logins %3d (200: %3d, 503: %3d) in %7.0f ms; ping median %8.2f ms, p90 %8.2f ms, max %8.2f ms, %zu pings\n",
              name, logins, ok.load(), busy.load(), Ms(Clock::now() - start), Percentile(pings, 0.5),
              Percentile(pings, 0.9), Percentile(pings, 1.0), pings.size());
}

void UnknownAgainstStored() {
  World w(0, kPasswordQueueDepth);
  constexpr int kRounds = 25;
  std::vector<double> unknown, stored, lookup;
  for (int i = 0; i < kRounds; ++i) {
    User u;
    std::string cookie;
    const std::string client = "10.0.0." + std::to_string(i);  // no address reaches the lockout
    auto t = Clock::now();
    Status s = w.svc->Login("nobody@velmora.bench", "Wrong.pass_1", client, &u, &cookie);
    unknown.push_back(Ms(Clock::now() - t));
    if (!s.Is(UserNotFoundError)) std::fprintf(stderr, "unexpected: %s\n", s.message().c_str());
    t = Clock::now();
    s = w.svc->Login(kEmail, "Wrong.pass_1", client, &u, &cookie);
    stored.push_back(Ms(Clock::now() - t));
    if (!s.Is(LoginBadError)) std::fprintf(stderr, "unexpected: %s\n", s.message().c_str());
    t = Clock::now();
    w.svc->store().FindUserByEmail("nobody@velmora.bench", &u);
    lookup.push_back(Ms(Clock::now() - t));
  }
  const double mu = Percentile(unknown, 0.5), ms = Percentile(stored, 0.5), ml = Percentile(lookup, 0.5);
  std::printf("login, unknown address:          median %7.2f ms\n", mu);
  std::printf("login, stored address (wrong):   median %7.2f ms\n", ms);
  std::printf("e-mail look-up alone (old cost): median %7.3f ms\n", ml);
  std::printf("unknown/stored %.3f; look-up alone/stored %.4f\n", mu / ms, ml / ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int logins = argc > 1 ? std::atoi(argv[1]) : 200;
  const size_t workers = std::max<size_t>(8, 4 * std::max(1u, std::thread::hardware_concurrency()));
  PingUnderLogins("idle", 0, kPasswordQueueDepth, 0);
  PingUnderLogins("shared", workers, 1'000'000, logins);
  PingUnderLogins("pool", 0, kPasswordQueueDepth, logins);
  PingUnderLogins("pool+retry", 0, kPasswordQueueDepth, logins, true);
  UnknownAgainstStored();
  return 0;
}
