// The pool that runs password hashing: how much work it admits, and that admitted work runs.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "auth/password_pool.h"

namespace velmora::auth {
namespace {

TEST(PasswordPoolTest, AdmitsThreadsPlusQueueDepthAndNoMore) {
  struct Case {
    size_t threads, depth;
  };
  for (const Case c : {Case{1, 0}, Case{1, 3}, Case{2, 2}}) {
    std::atomic<int> ran{0};
    {
      PasswordPool pool(c.threads, c.depth);
      std::latch gate(1);
      for (size_t i = 0; i < c.threads + c.depth; ++i) {
        ASSERT_TRUE(pool.TryPost([&] {
          gate.wait();
          ++ran;
        })) << i;
      }
      EXPECT_EQ(pool.Admitted(), c.threads + c.depth);
      EXPECT_FALSE(pool.TryPost([&] { ++ran; })) << "full";
      util::Status s = pool.Run([&] { ++ran; });
      EXPECT_TRUE(s.IsUnavailable()) << s.message();
      gate.count_down();
    }  // the destructor lets the admitted work finish
    EXPECT_EQ(ran.load(), static_cast<int>(c.threads + c.depth));
  }
}

TEST(PasswordPoolTest, RunWaitsForTheWorkOnAPoolThread) {
  PasswordPool pool(2, 0);
  EXPECT_EQ(pool.threads(), 2u);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  ASSERT_TRUE(pool.Run([&] { ran_on = std::this_thread::get_id(); }).ok());
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(pool.Admitted(), 0u);

  // Many callers at once: each either runs or is refused, none is lost.
  std::atomic<int> ran{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      if (!pool.Run([&] { ++ran; }).ok()) ++refused;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load() + refused.load(), 16);
  EXPECT_GE(ran.load(), 1);
}

TEST(PasswordPoolTest, ZeroThreadsMeansOnePerProcessor) {
  PasswordPool pool(0, 1);
  EXPECT_EQ(pool.threads(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace velmora::auth
