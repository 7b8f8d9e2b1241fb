// The in-memory expiring tables and the failed-login counter built on one.
#include <gtest/gtest.h>

#include "auth/expiring_table.h"
#include "auth/login_attempts.h"

namespace velmora::auth {
namespace {

// Tests the expiring table, the registry that hands tables out by name, and the failed-login
// counter built on a table. Time comes from a manual clock shared by fixture and table, so an item
// expires exactly where a test advances the clock and nothing sleeps. Reading a value renews its
// lifespan while Exists does not, so the order of calls within a test decides its result. The
// login tests show the same effect: checking a blocked address restarts its block.
class ExpiringTableTest : public ::testing::Test {
 protected:
  // Must stay above table_, whose initializer uses it: members are built in declaration order.
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  ExpiringTable table_{"t", clock_};
};

TEST_F(ExpiringTableTest, LifespanCountsFromLastValueRead) {
  table_.Add("a", 10'000, 1);
  table_.Add("forever", 0, 2);
  std::any v;
  clock_->AdvanceMs(9'999);
  ASSERT_TRUE(table_.Value("a", &v).ok());  // pushes the end out by a full lifespan
  EXPECT_EQ(std::any_cast<int>(v), 1);
  clock_->AdvanceMs(9'999);
  EXPECT_TRUE(table_.Exists("a"));          // Exists does not mark access
  // The clock reaches 19'999, which is the read at 9'999 plus the lifespan of 10'000. An item is
  // already gone at that instant, not one tick later.
  clock_->AdvanceMs(1);
  EXPECT_FALSE(table_.Exists("a"));
  EXPECT_TRUE(table_.Value("a", &v).IsNotFound());
  EXPECT_TRUE(table_.Delete("a").IsNotFound());
  clock_->AdvanceSeconds(1'000'000);
  ASSERT_TRUE(table_.Value("forever", &v).ok());
  EXPECT_EQ(std::any_cast<int>(v), 2);
}

TEST_F(ExpiringTableTest, AddReplacesAndRestartsTheLifespan) {
  table_.Add("a", 10'000, 1);
  clock_->AdvanceMs(8'000);
  table_.Add("a", 0, 5);  // replaced by an item that never expires
  // Far past 10'000 ms, so the item would be gone if the end set by the first Add still applied.
  clock_->AdvanceSeconds(100);
  std::any v;
  ASSERT_TRUE(table_.Value("a", &v).ok());
  EXPECT_EQ(std::any_cast<int>(v), 5);
  ASSERT_TRUE(table_.Delete("a").ok());
  EXPECT_FALSE(table_.Exists("a"));
}

TEST_F(ExpiringTableTest, SweepFreesItemsNobodyReads) {
  for (int i = 0; i < 50; ++i) table_.Add("k" + std::to_string(i), 1'000, i);
  table_.Add("long", 60'000, 0);
  table_.Add("keep", 0, 0);
  EXPECT_EQ(table_.Count(), 52u);
  clock_->AdvanceMs(1'000);
  table_.Add("other", 500, 0);  // any call after the earliest expiry sweeps
  EXPECT_EQ(table_.Count(), 3u);
  // At 61'000 only "keep" is left: "other" ended at 1'500 and "long" at 60'000. No other call
  // comes in between, so Count itself must leave out expired items.
  clock_->AdvanceMs(60'000);
  EXPECT_EQ(table_.Count(), 1u);
}

TEST_F(ExpiringTableTest, BoundedTableDropsTheLeastRecentlyUsed) {
  ExpiringTable bounded("b", clock_, 3);
  for (const char* k : {"a", "b", "c"}) bounded.Add(k, 10'000, std::string(k));
  std::any v;
  ASSERT_TRUE(bounded.Value("a", &v).ok());  // "b" is now the least recently used
  bounded.Add("c", 10'000, std::string("c2"));  // replacing is a use, not a new item
  EXPECT_EQ(bounded.Count(), 3u);
  bounded.Add("d", 10'000, std::string("d"));
  EXPECT_EQ(bounded.Count(), 3u);
  EXPECT_FALSE(bounded.Exists("b"));
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(bounded.Exists(k)) << k;
  // Oldest use first, the order was b, c, a after the read, b, a, c after the replacement, and a,
  // c, d once "d" had pushed out "b".
  bounded.Add("e", 10'000, std::string("e"));
  EXPECT_FALSE(bounded.Exists("a")) << "used before c and d, and Exists is no use";

  // Items that expire or are deleted leave room, and the bound keeps holding afterwards.
  ASSERT_TRUE(bounded.Delete("c").ok());
  clock_->AdvanceMs(10'000);
  EXPECT_EQ(bounded.Count(), 0u);
  // A lifespan of 0 does not protect an item from the bound: k97, k98 and k99 remain, k96 having
  // made way for k99.
  for (int i = 0; i < 100; ++i) bounded.Add("k" + std::to_string(i), 0, i);
  EXPECT_EQ(bounded.Count(), 3u);
  ASSERT_TRUE(bounded.Value("k99", &v).ok());
  EXPECT_EQ(std::any_cast<int>(v), 99);
  EXPECT_TRUE(bounded.Value("k96", &v).IsNotFound());

  for (int i = 0; i < 100; ++i) table_.Add("k" + std::to_string(i), 0, i);
  EXPECT_EQ(table_.Count(), 100u) << "a table made without a bound has none";
}

TEST(TableRegistryTest, SameNameSameTable) {
  TableRegistry reg(std::make_shared<util::ManualClock>());
  auto a = reg.Table("CookieCache");
  // Asking again for a name must give the same object, so that separate callers share its items.
  EXPECT_EQ(a, reg.Table("CookieCache"));
  EXPECT_NE(a, reg.Table("XtokenCache"));
  EXPECT_EQ(a->name(), "CookieCache");
}

class LoginAttemptsTest : public ::testing::Test {
 protected:
  // Asking has a side effect, as it renews a running block. The helpers use EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  bool Blocked(const std::string& addr) {
    bool blocked = false;
    EXPECT_TRUE(attempts_.IsBlocked(addr, &blocked).ok());
    return blocked;
  }
  int64_t Count(const std::string& addr) {
    // No count is -1, so a read that leaves n untouched cannot pass for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(attempts_.GetValue(addr, &n).ok());
    return n;
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  LoginAttempts attempts_{std::make_shared<ExpiringTable>("login_attempt", clock_)};
};

TEST_F(LoginAttemptsTest, TenthFailureBlocksAndEachCheckExtendsTheBlock) {
  const std::string ip = "10.0.0.7";
  EXPECT_FALSE(Blocked(ip));
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(attempts_.LoginFailed(ip).ok());
    clock_->AdvanceSeconds(3600);  // below ten, counts never expire
  }
  EXPECT_EQ(Count(ip), 9);
  EXPECT_FALSE(Blocked(ip));
  ASSERT_TRUE(attempts_.LoginFailed(ip).ok());
  EXPECT_TRUE(Blocked(ip));
  EXPECT_FALSE(Blocked("10.0.0.8")) << "other addresses are not affected";

  clock_->AdvanceSeconds(599);
  EXPECT_TRUE(Blocked(ip)) << "599 s after the last attempt: still blocked, and extended";
  // This is 1'198 s after the tenth failure, beyond a fixed block of 600 s, so it holds only
  // because the check at 599 s started a new 600 s.
  clock_->AdvanceSeconds(599);
  EXPECT_TRUE(Blocked(ip));
  clock_->AdvanceSeconds(600);
  EXPECT_FALSE(Blocked(ip)) << "600 s with no attempt end the block";
  ASSERT_TRUE(attempts_.LoginFailed(ip).ok());
  EXPECT_EQ(Count(ip), 1) << "the count starts again";
}

TEST_F(LoginAttemptsTest, ResetKeyClearsTheCount) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempts_.LoginFailed("h").ok());
  EXPECT_TRUE(Blocked("h"));
  attempts_.ResetKey("h");
  EXPECT_FALSE(Blocked("h"));
  // After a reset the key still reads, as 0, whereas GetValue fails for a key that never had a
  // failure.
  EXPECT_EQ(Count("h"), 0);
  int64_t n = 0;
  EXPECT_FALSE(attempts_.GetValue("never", &n).ok());
}

}  // namespace
}  // namespace velmora::auth
