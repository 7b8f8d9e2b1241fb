// Access check and login costs. Run from a Release build:
//   auth_bench --benchmark_min_time=0.5
// Every case has a fixed iteration count or time bound, so a run takes about 10 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "auth/password.h"
#include "store/embedded_store.h"

namespace {

using namespace velmora;
using namespace velmora::auth;

// Times the access check and password login in process, calling the guard and the service directly
// with no HTTP server between. The cases that need an account share one lazily built World, whose
// constructor seeds an account, logs in once and keeps the session value. The access cases send
// that session or the seeded token through Check, while the login cases call the service again for
// each iteration.
constexpr const char* kEmail = "admin@velmora.bench";
constexpr const char* kPassword = "Bench.pass_1";
constexpr const char* kToken = "BenchToken12345";

// One account subsystem on a temporary folder, made on first use, production bcrypt cost.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<AuthService> svc;
  Handler guard;
  std::string session;

  World() {
    char tmpl[] = "/tmp/velmora-auth-bench-XXXXXX";
    // mkdtemp overwrites the X characters in place, so tmpl must be a writable array, not a
    // pointer to a literal.
    dir = mkdtemp(tmpl);
    std::shared_ptr<store::EmbeddedStore> db;
    if (!store::EmbeddedStore::Open((dir / "db.sqlite").string(), &db).ok()) std::abort();
    AuthSettings s;
    s.kv_dir = (dir / "cache").string();
    // The login below and the token case both depend on these seeded values.
    s.seeds = {kEmail, kPassword, kToken, ""};
    if (!StartAuth(db, s, &svc).ok()) std::abort();
    guard = MakeAuthRequired(svc);
    User u;
    std::string cookie;
    if (!svc->Login(kEmail, kPassword, "127.0.0.1", &u, &cookie).ok()) std::abort();
    // Cuts the 10 characters of "vlsession=" off the front, so "vlsession=abc" leaves "abc"; the
    // cases put the prefix back when they build the Cookie header.
    session = cookie.substr(std::string("vlsession=").size());
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& TheWorld() {
  // Initialisation of a local static is thread-safe, so the multi-threaded cases may race to make
  // the first call. Callers fetch it before their timed loop, which keeps the setup out of the
  // results.
  static World w;
  return w;
}

void Check(World& w, Request& req, benchmark::State& state) {
  Response res;
  w.guard(req, res);
  // The guard refuses by writing a response, so an untouched one means the request passed. Without
  // this test a refusal would be timed as a success.
  if (res.Written()) state.SkipWithError("access check refused");
}

void BM_AuthRequired_CachedSession(benchmark::State& state) {
  World& w = TheWorld();
  Request req;
  req.path = "/apps/list";
  req.headers.Add("Cookie", "vlsession=" + w.session);
  for (auto _ : state) Check(w, req, state);
}
BENCHMARK(BM_AuthRequired_CachedSession)->MinTime(1.0);

void BM_AuthRequired_SessionCacheMiss(benchmark::State& state) {
  World& w = TheWorld();
  auto cache = w.svc->tables().Table(kCookieCacheTable);
  Request req;
  req.path = "/apps/list";
  req.headers.Add("Cookie", "vlsession=" + w.session);
  for (auto _ : state) {
    // Must come before every check, or later iterations could hit the cache. It runs inside the
    // timed loop, so the deletion's own cost is part of the result.
    cache->Delete(w.session);
    Check(w, req, state);
  }
}
BENCHMARK(BM_AuthRequired_SessionCacheMiss)->MinTime(1.0);

void BM_AuthRequired_CachedToken(benchmark::State& state) {
  World& w = TheWorld();
  Request req;
  req.path = "/apps/list";
  req.headers.Add("xtoken", kToken);
  for (auto _ : state) Check(w, req, state);
}
BENCHMARK(BM_AuthRequired_CachedToken)->MinTime(1.0);

void BM_AuthRequired_CachedSession_4Threads(benchmark::State& state) {
  World& w = TheWorld();
  Request req;
  req.path = "/apps/list";
  req.headers.Add("Cookie", "vlsession=" + w.session);
  for (auto _ : state) Check(w, req, state);
}
BENCHMARK(BM_AuthRequired_CachedSession_4Threads)->Threads(4)->MinTime(1.0)->UseRealTime();

void BM_BcryptHash_Cost10(benchmark::State& state) {
  std::string hash;
  for (auto _ : state) {
    if (!HashPassword(kPassword, kBcryptCost, &hash).ok()) state.SkipWithError("hash failed");
  }
}
BENCHMARK(BM_BcryptHash_Cost10)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Login(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    User u;
    std::string cookie;
    if (!w.svc->Login(kEmail, kPassword, "127.0.0.1", &u, &cookie).ok()) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Login_2Threads(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    User u;
    std::string cookie;
    if (!w.svc->Login(kEmail, kPassword, "127.0.0.1", &u, &cookie).ok()) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// The iteration count applies to each thread, so this makes 2 x 20 = 40 logins, and the item rate
// is their combined throughput in wall time.
BENCHMARK(BM_Login_2Threads)->Threads(2)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
