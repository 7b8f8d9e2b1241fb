// Answers made on the connection's own executor (Route::on_loop): they never wait for a
// worker, a body read that would wait for a disk still goes to one, and every other route
// keeps running on the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "net/router.h"
#include "net/runtime.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Get;
using testing::LoopbackFront;
using testing::LoopbackFrontOptions;
using testing::TempDir;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The only worker is held by a handler that waits at a gate: whatever is answered meanwhile
// was answered without a worker.
TEST(LoopAnswers, AnsweredWhileEveryWorkerIsBusy) {
  TempDir dir;
  const std::string small = RandomBytes(2700, 1);
  const std::string large = RandomBytes(1'000'000 + 7, 2);  // streamed in several pieces
  fs::create_directories(dir.path() / "web" / "sub");
  WriteFile(dir.path() / "web" / "small.bin", small);
  WriteFile(dir.path() / "web" / "large.bin", large);
  WriteFile(dir.path() / "web" / "sub" / "index.html", "<p>index</p>");
  WriteFile(dir.path() / "favicon.ico", small);

  Gate entered, release;
  auto router = std::make_shared<Router>();
  router->Root().GET("/hold", [&](Request&, Response& res) {
    entered.Open();
    release.Wait();
    res.Text(200, "held");
  });
  router->Root().GET("/memory", [](Request& req, Response& res) { res.Text(200, "memory " + req.Value("x")); })
      .on_loop = true;
  router->StaticFolder("/cloud", (dir.path() / "web").string());
  router->StaticFile("/favicon.ico", (dir.path() / "favicon.ico").string());

  LoopbackFrontOptions options;
  options.workers = 1;
  LoopbackFront front(router, options);
  std::thread holder([&] { EXPECT_EQ(Get(front.Url("/hold")).body, "held"); });
  entered.Wait();

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/memory?x=1", 200, "memory 1"},
      {"/cloud/small.bin", 200, small},
      {"/cloud/large.bin", 200, large},
      {"/cloud/sub/", 200, "<p>index</p>"},
      {"/cloud/missing.bin", 404, "404 page not found"},
      {"/favicon.ico", 200, small},
      {"/no/such/route", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = Get(front.Url(c.path));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("access-control-allow-origin"), "*");
  }
  // HEAD of a file read on the loop: its length, no body.
  auto head = Fetch({"HEAD", front.Url("/cloud/large.bin"), {}, {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(large.size()));
  EXPECT_TRUE(head.body.empty());

  release.Open();
  holder.join();
}

// Where each kind of route runs: the thread that ran the handler is asked whether it belongs
// to the worker pool.
TEST(LoopAnswers, OnlyFlaggedUnguardedRoutesLeaveTheWorkers) {
  LoopbackFront front;
  std::atomic<int> on_workers{-1};
  auto where = [&](Response& res) {
    on_workers = front.runtime().Workers().get_executor().running_in_this_thread() ? 1 : 0;
    res.Text(200, "ok");
  };
  auto router = std::make_shared<Router>();
  router->Root().GET("/plain", [&](Request&, Response& res) { where(res); });
  router->Root().GET("/loop", [&](Request&, Response& res) { where(res); }).on_loop = true;
  // A guard may read the store: a guarded route stays on the workers whatever its flag says.
  Route guarded;
  guarded.method = "GET";
  guarded.pattern = "/guarded";
  guarded.chain = {[](Request&, Response&) {}, [&](Request&, Response& res) { where(res); }};
  guarded.guarded = true;
  guarded.on_loop = true;
  router->Add(std::move(guarded));
  router->Root().POST("/loop-post", [&](Request& req, Response& res) {
    where(res);
    res.Text(200, req.body);
  }).on_loop = true;
  front.Start(router);

  const std::pair<std::string, int> cases[] = {{"/plain", 1}, {"/loop", 0}, {"/guarded", 1}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    on_workers = -1;
    EXPECT_EQ(Get(front.Url(path)).status, 200);
    EXPECT_EQ(on_workers.load(), expected);
  }
  // A body is read before the handler runs, wherever it runs.
  on_workers = -1;
  const std::string body = RandomBytes(300'000, 3);
  auto answer = Fetch({"POST", front.Url("/loop-post"), {"Content-Type: application/octet-stream"}, body, {}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(on_workers.load(), 0);
}

// A body source that serves the first `ready` bytes without waiting and then says a read
// would wait; Read serves the rest. It records where each kind of read ran.
class HalfCachedSource final : public BodySource {
 public:
  HalfCachedSource(std::string bytes, size_t ready, Runtime& runtime)
      : bytes_(std::move(bytes)), ready_(ready), runtime_(runtime) {}
  std::optional<uint64_t> Size() const override { return bytes_.size(); }
  std::optional<size_t> ReadWithoutWaiting(char* buf, size_t cap) override {
    if (pos_ >= ready_) return std::nullopt;
    return Take(buf, std::min(cap, ready_ - pos_));
  }
  size_t Read(char* buf, size_t cap) override {
    if (!runtime_.Workers().get_executor().running_in_this_thread()) read_off_workers = true;
    return Take(buf, cap);
  }
  static inline std::atomic<bool> read_off_workers{false};

 private:
  size_t Take(char* buf, size_t cap) {
    const size_t n = std::min(cap, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::string bytes_;
  size_t ready_;
  Runtime& runtime_;
  size_t pos_ = 0;
};

TEST(LoopAnswers, ReadsThatWouldWaitGoToTheWorkers) {
  LoopbackFront front;
  const std::string small = RandomBytes(100'000, 4);    // answered in one piece
  const std::string large = RandomBytes(1'500'000, 5);  // streamed piece by piece
  auto router = std::make_shared<Router>();
  auto serve = [&](const std::string& bytes, size_t ready) {
    return [&, ready](Request&, Response& res) {
      res.Stream(200, "application/octet-stream", std::make_unique<HalfCachedSource>(bytes, ready, front.runtime()));
    };
  };
  struct Case {
    std::string path;
    const std::string* bytes;
    size_t ready;
  };
  const Case cases[] = {
      {"/small/none", &small, 0},         {"/small/part", &small, 12'345},
      {"/small/all", &small, small.size()}, {"/large/none", &large, 0},
      {"/large/part", &large, 700'001},   {"/large/all", &large, large.size()},
  };
  for (const Case& c : cases) router->Root().GET(c.path, serve(*c.bytes, c.ready)).on_loop = true;
  front.Start(router);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HalfCachedSource::read_off_workers = false;
    auto answer = Get(front.Url(c.path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), c.bytes->size());
    EXPECT_TRUE(answer.body == *c.bytes);
    EXPECT_FALSE(HalfCachedSource::read_off_workers.load());
  }
}

// The file source's reads without waiting and its ordinary reads share one position.
TEST(LoopAnswers, FileSourceReadsInTurnGiveTheFile) {
  TempDir dir;
  const std::string bytes = RandomBytes(600'000, 6);
  WriteFile(dir.path() / "f.bin", bytes);
  auto source = FileBodySource((dir.path() / "f.bin").string());
  ASSERT_EQ(source->Size(), bytes.size());
  std::string got;
  char buf[70'000];
  for (int turn = 0;; ++turn) {
    size_t n = 0;
    if (turn % 2 == 0) {
      auto now = source->ReadWithoutWaiting(buf, sizeof buf);
      if (!now) continue;  // not in the page cache: the next turn reads it the usual way
      n = *now;
    } else {
      n = source->Read(buf, turn % 3 == 0 ? 1000 : sizeof buf);
    }
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

}  // namespace
}  // namespace velmora::net
