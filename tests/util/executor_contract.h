// The contract every util::Executor that runs work on threads of its own keeps, as one typed
// suite. A test file instantiates it with a maker type:
//   struct Maker { util::Executor& executor(); };   // default-constructible, owns the executor
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, ExecutorContract, ::testing::Types<Maker>);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/executor.h"

namespace velmora::testing {

// Counts down to zero; waiting is bounded so that a lost task fails the test instead of
// hanging it.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// A gate a task waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Bound for waits that only fail when a task was lost.
inline constexpr std::chrono::seconds kLostTaskBound{30};

template <typename Maker>
class ExecutorContract : public ::testing::Test {
 protected:
  util::Executor& executor() { return maker_.executor(); }
  Maker maker_;
};

TYPED_TEST_SUITE_P(ExecutorContract);

// Tasks posted from several threads at once each run exactly once.
TYPED_TEST_P(ExecutorContract, EveryPostedTaskRunsExactlyOnce) {
  constexpr int kPosters = 4, kEach = 250;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  Countdown done(kPosters * kEach);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto& slot = runs[static_cast<size_t>(p * kEach + i)];
        EXPECT_TRUE(this->executor().Post([&slot, &done] {
          ++slot;
          done.Done();
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(done.WaitFor(kLostTaskBound));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
}

// A task runs on one of the executor's threads, not inside Post on the caller's.
TYPED_TEST_P(ExecutorContract, TasksRunOffTheCallersThread) {
  std::thread::id ran_on;
  Countdown done(1);
  ASSERT_TRUE(this->executor().Post([&] {
    ran_on = std::this_thread::get_id();
    done.Done();
  }));
  ASSERT_TRUE(done.WaitFor(kLostTaskBound));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A delayed task runs, and not before its delay has passed.
TYPED_TEST_P(ExecutorContract, DelayedTaskRunsNoSoonerThanItsDelay) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDelay = std::chrono::milliseconds(50);
  Clock::duration waited{};
  Countdown done(1);
  const auto posted = Clock::now();
  ASSERT_TRUE(this->executor().PostAfter(kDelay, [&] {
    waited = Clock::now() - posted;
    done.Done();
  }));
  ASSERT_TRUE(done.WaitFor(kLostTaskBound));
  EXPECT_GE(waited, kDelay);
}

REGISTER_TYPED_TEST_SUITE_P(ExecutorContract, EveryPostedTaskRunsExactlyOnce, TasksRunOffTheCallersThread,
                            DelayedTaskRunsNoSoonerThanItsDelay);

}  // namespace velmora::testing
