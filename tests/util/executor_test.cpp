// Executors for background work: the thread pool's contract, order, stopping and bounded
// joining, and the inline executor.
#include "util/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/executor_contract.h"

namespace velmora::util {
namespace {

using testing::Countdown;
using testing::Gate;
using testing::kLostTaskBound;

struct PoolMaker {
  ThreadPoolExecutor pool{4};
  Executor& executor() { return pool; }
};

}  // namespace
}  // namespace velmora::util

namespace velmora::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(ThreadPool, ExecutorContract, ::testing::Types<util::PoolMaker>);
}  // namespace velmora::testing

namespace velmora::util {
namespace {

TEST(ThreadPoolExecutor, OneThreadRunsTasksInPostingOrderAndDelayedOnesByDueTime) {
  ThreadPoolExecutor pool(1);
  std::vector<std::string> seen;  // touched by the one worker only until Join
  Countdown delayed(2);
  // The worker waits at the gate until everything is posted, so a delayed task that falls
  // due meanwhile cannot slip in between the numbered ones.
  Gate gate;
  ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(pool.PostAfter(std::chrono::milliseconds(60), [&] {
    seen.push_back("late");
    delayed.Done();
  }));
  ASSERT_TRUE(pool.PostAfter(std::chrono::milliseconds(20), [&] {
    seen.push_back("early");
    delayed.Done();
  }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Post([&seen, i] { seen.push_back(std::to_string(i)); }));
  gate.Open();
  ASSERT_TRUE(delayed.WaitFor(kLostTaskBound));
  ASSERT_TRUE(pool.Join(kLostTaskBound));

  ASSERT_EQ(seen.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_EQ(seen[100], "early");
  EXPECT_EQ(seen[101], "late");
}

TEST(ThreadPoolExecutor, StopRefusesNewWorkAndQueuedWorkStillRuns) {
  ThreadPoolExecutor pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(pool.Pending(), 11u);  // the blocked task, queued or running, and ten behind it

  pool.Stop();
  std::atomic<bool> refused_ran{false};
  EXPECT_FALSE(pool.Post([&] { refused_ran = true; }));
  EXPECT_FALSE(pool.PostAfter(std::chrono::milliseconds(1), [&] { refused_ran = true; }));

  gate.Open();
  ASSERT_TRUE(pool.Join(kLostTaskBound));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(refused_ran);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(ThreadPoolExecutor, JoinReturnsFalseWhenItsBoundPassesFirst) {
  ThreadPoolExecutor pool(2);
  Gate gate;
  std::atomic<bool> finished{false};
  Countdown started(1);
  ASSERT_TRUE(pool.Post([&] {
    started.Done();
    gate.Wait();
    finished = true;
  }));
  ASSERT_TRUE(started.WaitFor(kLostTaskBound));

  // The task cannot end before the gate opens, so the bound must be what ends this Join.
  EXPECT_FALSE(pool.Join(std::chrono::milliseconds(50)));
  EXPECT_FALSE(finished);
  EXPECT_EQ(pool.Pending(), 1u);

  gate.Open();
  EXPECT_TRUE(pool.Join(kLostTaskBound));
  EXPECT_TRUE(finished);
}

TEST(ThreadPoolExecutor, StopDropsDelayedTasksThatAreNotDue) {
  ThreadPoolExecutor pool(1);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.PostAfter(std::chrono::hours(1), [&ran, token] { ran = true; }));
  token.reset();
  EXPECT_FALSE(watch.expired());  // the timetable holds the task

  ASSERT_TRUE(pool.Join(kLostTaskBound));  // does not wait an hour
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());  // destroyed without running
}

// Posters race with Stop: every task whose Post said yes runs, none of the refused ones.
TEST(ThreadPoolExecutor, NoAcceptedTaskIsLostWhenStopRacesWithPosters) {
  ThreadPoolExecutor pool(3);
  std::atomic<int> accepted{0}, ran{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (pool.Post([&ran] { ++ran; })) ++accepted;
      }
    });
  }
  go = true;
  while (accepted < 1000) std::this_thread::yield();
  pool.Stop();
  for (auto& t : posters) t.join();
  ASSERT_TRUE(pool.Join(kLostTaskBound));
  EXPECT_EQ(ran.load(), accepted.load());
}

TEST(ThreadPoolExecutor, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    ThreadPoolExecutor pool(2);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.Post([&ran] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(InlineExecutor, RunsEachTaskAtOnceOnTheCallersThread) {
  InlineExecutor inline_executor;
  Executor& ex = inline_executor;
  std::vector<std::thread::id> ran_on;
  EXPECT_TRUE(ex.Post([&] { ran_on.push_back(std::this_thread::get_id()); }));
  ASSERT_EQ(ran_on.size(), 1u);  // before Post returned
  EXPECT_TRUE(ex.PostAfter(std::chrono::hours(1), [&] { ran_on.push_back(std::this_thread::get_id()); }));
  ASSERT_EQ(ran_on.size(), 2u);  // the delay is not waited for
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora::util
