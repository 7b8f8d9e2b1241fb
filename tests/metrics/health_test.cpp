// GET /healthz and GET /debug/tasks on the diagnostics listener: a blocked I/O loop and a
// store that fails or hangs are reported with 503; the listener answers all the same, since it
// runs on a loop of its own. Time is a manual clock: the test moves it instead of waiting.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "metrics/server_metrics.h"
#include "net/runtime.h"
#include "server/diagnostics.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace velmora::server {
namespace {

using velmora::testing::Get;

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    DiagnosticsOptions options;
    options.metrics = metrics_;
    options.watched = &runtime_;
    options.clock = clock_;
    options.probe_period = std::chrono::milliseconds(0);  // probes only when asked
    options.store_wait = std::chrono::milliseconds(200);
    diagnostics_ = StartDiagnostics("127.0.0.1:0", options);
    ASSERT_NE(diagnostics_->port(), 0);
  }
  void TearDown() override {
    release_.set_value();  // a loop still blocked goes on
    diagnostics_.reset();
  }

  velmora::testing::HttpAnswer Page(const std::string& path) {
    return Get("http://127.0.0.1:" + std::to_string(diagnostics_->port()) + path);
  }
  // Returns once everything posted to loop i so far has run.
  void Drain(size_t i) {
    std::promise<void> done;
    boost::asio::post(*runtime_.Loops()[i], [&] { done.set_value(); });
    done.get_future().wait();
  }
  // Blocks loop i until the test ends; returns once the loop is stuck.
  void Block(size_t i) {
    std::promise<void> entered;
    boost::asio::post(*runtime_.Loops()[i], [&entered, gate = release_future_] {
      entered.set_value();
      gate.wait();
    });
    entered.get_future().wait();
  }

  net::Runtime runtime_{2, 2};
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<metrics::ServerMetrics> metrics_ = std::make_shared<metrics::ServerMetrics>();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::unique_ptr<Diagnostics> diagnostics_;
};

TEST_F(Health, BlockedLoopIsReportedUntilItTurnsAgain) {
  diagnostics_->SetStoreCheck([] { return util::Status::OK(); });
  auto a = Page("/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  Drain(0);
  Drain(1);

  Block(1);
  // Probes go to both loops now; only the one on loop 0 runs.
  EXPECT_EQ(Page("/healthz").status, 200);
  Drain(0);
  clock_->AdvanceSeconds(4);
  EXPECT_EQ(Page("/healthz").status, 200) << "4 s is within the bound";
  Drain(0);
  clock_->AdvanceSeconds(2);
  a = Page("/healthz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "I/O loop 1 has not turned for 6000 ms\n");

  release_.set_value();
  release_ = std::promise<void>();  // TearDown's release then finds nothing blocked
  Drain(1);
  a = Page("/healthz");
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(Health, StoreThatIsMissingFailsOrHangsIsReported) {
  EXPECT_EQ(Page("/healthz").body, "the store is not open yet\n");

  diagnostics_->SetStoreCheck([] { return util::Status::IOError("disk I/O error"); });
  auto a = Page("/healthz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "the store failed: disk I/O error\n");

  // A check that does not return: reported after the wait, and not started again while it
  // hangs.
  std::atomic<int> started{0};
  std::promise<void> unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  diagnostics_->SetStoreCheck([&started, gate] {
    ++started;
    gate.wait();
    return util::Status::OK();
  });
  for (int i = 0; i < 2; ++i) {
    a = Page("/healthz");
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.starts_with("the store has not answered for ")) << a.body;
  }
  EXPECT_EQ(started.load(), 1);
  unblock.set_value();
  // The answer that finally came is taken by the next ask.
  a = Page("/healthz");
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(Health, TasksPageListsProgressAsJson) {
  auto upload = metrics_->progress->Start("upload", "abc", 9 * 1024 * 1024);
  upload->SetState(metrics::kStateRunning);
  upload->Advance(4 * 1024 * 1024);
  auto a = Page("/debug/tasks");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
  auto list = nlohmann::json::parse(a.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "upload");
  EXPECT_EQ(list[0]["id"], "abc");
  EXPECT_EQ(list[0]["state"], "running");
  EXPECT_EQ(list[0]["done"], 4 * 1024 * 1024);
  EXPECT_EQ(list[0]["total"], 9 * 1024 * 1024);
  EXPECT_EQ(Page("/debug/pprof/").status, 200);
}

}  // namespace
}  // namespace velmora::server
