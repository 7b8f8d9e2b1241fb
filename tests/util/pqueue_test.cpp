/*
 * Exercises a priority queue whose order comes from a comparator given at construction.
 * Single-threaded tests fix the order and the empty answers; the last one pushes and pops from
 * several threads and checks that no item is lost.
 */
#include "util/pqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::util {
namespace {

TEST(PQueue, EmptyAnswersNothing) {
  PQueue<std::string, int> q(std::less<int>{});
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Head().has_value());
}

TEST(PQueue, OrderFollowsComparator) {
  struct Case {
    std::function<bool(const int&, const int&)> first;
    std::vector<int> push;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {std::less<int>{}, {5, 1, 3}, {1, 3, 5}},
      {std::greater<int>{}, {5, 1, 3}, {5, 3, 1}},
      {std::less<int>{}, {9, 2, 7, 2, 0, 11, 4}, {0, 2, 2, 4, 7, 9, 11}},
  };
  for (const Case& c : cases) {
    PQueue<std::string, int> q(c.first);
    // The value is derived from the priority, so each pop can show that the two stayed together.
    for (int p : c.push) q.Push("v" + std::to_string(p), p);
    EXPECT_EQ(q.Size(), c.push.size());
    ASSERT_TRUE(q.Head().has_value());
    EXPECT_EQ(q.Head()->priority, c.want.front());
    EXPECT_EQ(q.Size(), c.push.size());  // Head leaves the item in place
    for (int want : c.want) {
      auto item = q.Pop();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->priority, want);
      EXPECT_EQ(item->value, "v" + std::to_string(want));
    }
    EXPECT_TRUE(q.Empty());
  }
}

TEST(PQueue, ConcurrentPushersAndPoppers) {
  PQueue<int, int> q(std::less<int>{});
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      // Values are unique across threads, while priorities are scattered over 0 to 999 and repeat
      // often.
      for (int i = 0; i < kEach; ++i) q.Push(t * kEach + i, (i * 7919 + t) % 1000);
    });
  }
  std::atomic<int> popped{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach / 2; ++i) {
        // A pop may find the queue empty while the pushers are still starting, so only successful
        // ones are counted.
        if (q.Pop()) ++popped;
        (void)q.Size();
      }
    });
  }
  for (auto& t : threads) t.join();
  // What is left plus what was popped must be the 8000 items pushed.
  EXPECT_EQ(static_cast<int>(q.Size()) + popped.load(), kThreads * kEach);
  int last = -1;
  while (auto item = q.Pop()) {
    EXPECT_GE(item->priority, last);
    last = item->priority;
  }
}

}  // namespace
}  // namespace velmora::util
