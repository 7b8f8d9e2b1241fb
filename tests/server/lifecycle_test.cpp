// The orderly stop: actions run in the reverse of their registration, and a stop that does
// not finish within its bound is reported and abandoned, not waited for.
#include "server/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::server {
namespace {

// The names of the actions in the order they ran (actions run on the stopping thread).
struct Journal {
  std::mutex mu;
  std::vector<std::string> ran;
  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    ran.push_back(name);
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
};

TEST(Lifecycle, StopRunsTheActionsInReverseOrderOnce) {
  auto journal = std::make_shared<Journal>();
  Lifecycle lifecycle;
  for (const char* name : {"log", "threads", "rooms", "listeners"}) {
    lifecycle.OnStop(name, [journal, name] { journal->Add(name); });
  }
  EXPECT_EQ(lifecycle.size(), 4u);
  util::Status st = lifecycle.Stop(std::chrono::minutes(1));
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(journal->Ran(), (std::vector<std::string>{"listeners", "rooms", "threads", "log"}));
  EXPECT_EQ(lifecycle.size(), 0u);

  // Nothing is left to run a second time.
  EXPECT_TRUE(lifecycle.Stop(std::chrono::minutes(1)).ok());
  EXPECT_EQ(journal->Ran().size(), 4u);
}

TEST(Lifecycle, NothingRegisteredStopsAtOnce) {
  Lifecycle lifecycle;
  EXPECT_TRUE(lifecycle.Stop(std::chrono::milliseconds(0)).ok());
}

TEST(Lifecycle, AnActionOverrunningTheBoundIsNamedAndAbandoned) {
  auto journal = std::make_shared<Journal>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto last_done = std::make_shared<std::promise<void>>();
  std::future<void> last_ran = last_done->get_future();

  Lifecycle lifecycle;
  lifecycle.OnStop("log", [journal, last_done] {
    journal->Add("log");
    last_done->set_value();
  });
  lifecycle.OnStop("worker pool", [journal, released] {
    released.wait();  // a worker that does not come back until the test lets it
    journal->Add("worker pool");
  });

  util::Status st = lifecycle.Stop(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.IsIOError());
  EXPECT_NE(st.message().find("worker pool did not finish within 50 ms"), std::string::npos) << st.message();
  // The action registered before the stuck one waits behind it.
  EXPECT_TRUE(journal->Ran().empty());

  // Abandoned, not cancelled: once the stuck action returns, the rest still runs in order.
  release->set_value();
  last_ran.wait();
  EXPECT_EQ(journal->Ran(), (std::vector<std::string>{"worker pool", "log"}));
}

}  // namespace
}  // namespace velmora::server
