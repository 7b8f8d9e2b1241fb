// The shared memory budget of request bodies, driven step by step on an io_context in the
// test's thread: who is granted when, and in which order.
#include "net/body_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using Clock = BodyBudget::Clock;

// Asks for bytes and notes the outcome ("A+" granted, "A-" deadline passed).
asio::awaitable<void> Ask(BodyBudget::Hold& hold, uint64_t bytes, Clock::time_point deadline, std::string name,
                          std::vector<std::string>& outcomes) {
  const bool granted = co_await hold.Reach(bytes, deadline);
  outcomes.push_back(name + (granted ? "+" : "-"));
}

class BodyBudgetTest : public ::testing::Test {
 protected:
  // Starts a request for bytes and runs everything that can run now.
  void Start(BodyBudget::Hold& hold, uint64_t bytes, const std::string& name,
             Clock::time_point deadline = Clock::time_point::max()) {
    asio::co_spawn(io_, Ask(hold, bytes, deadline, name, outcomes_), asio::detached);
    Settle();
  }
  // Gives a hold back and runs what that lets go.
  void Reset(BodyBudget::Hold& hold) {
    hold.Reset();
    Settle();
  }
  void Settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(100);
  std::vector<std::string> outcomes_;
};

TEST_F(BodyBudgetTest, FreshRequestsAreGrantedInArrivalOrderAsBudgetComesBack) {
  BodyBudget::Hold a(budget_), b(budget_), c(budget_);
  Start(a, 60, "A");
  Start(b, 60, "B");
  // C would fit beside A, but does not overtake B.
  Start(c, 30, "C");
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+"}));
  EXPECT_EQ(budget_->InUse(), 60u);
  EXPECT_EQ(budget_->Waiting(), 2u);
  Reset(a);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "B+", "C+"}));
  EXPECT_EQ(budget_->InUse(), 90u);
  Reset(b);
  Reset(c);
  EXPECT_EQ(budget_->InUse(), 0u);
}

TEST_F(BodyBudgetTest, ABodyLargerThanTheBudgetWaitsForAllOfIt) {
  BodyBudget::Hold a(budget_), big(budget_);
  Start(a, 10, "A");
  Start(big, 500, "Big");
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+"}));
  Reset(a);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "Big+"}));
  EXPECT_EQ(big.held(), 100u);
}

TEST_F(BodyBudgetTest, AWaitEndsAtItsDeadlineAndLetsTheNextOneGo) {
  BodyBudget::Hold a(budget_), late(budget_), small(budget_);
  Start(a, 60, "A");
  Start(late, 60, "Late", Clock::now() + std::chrono::milliseconds(1));
  Start(small, 30, "Small");  // queued behind Late
  io_.restart();
  io_.run();  // until Late's deadline has passed and everything settled
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "Late-", "Small+"}));
  EXPECT_EQ(late.held(), 0u);
  EXPECT_EQ(budget_->InUse(), 90u);
  EXPECT_EQ(budget_->Waiting(), 0u);
}

TEST_F(BodyBudgetTest, HalfReadBodiesGrowBeforeFreshOnesStart) {
  BodyBudget::Hold a(budget_), b(budget_), fresh(budget_);
  Start(a, 50, "A");
  Start(b, 50, "B");
  Start(fresh, 40, "F");  // the budget is used up: waits
  Start(a, 90, "A2");     // A grows by 40: waits too, behind nobody of its kind
  EXPECT_EQ(budget_->Waiting(), 2u);
  // Room for one of them: the half-read body goes first, though F asked earlier.
  Reset(b);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "B+", "A2+"}));
  EXPECT_EQ(a.held(), 90u);
  Reset(a);
  EXPECT_EQ(outcomes_.back(), "F+");
  EXPECT_EQ(budget_->InUse(), 40u);
}

TEST_F(BodyBudgetTest, HoldersAllWaitingForMoreDoNotWaitForEver) {
  BodyBudget::Hold a(budget_), b(budget_);
  Start(a, 60, "A");
  Start(b, 40, "B");
  Start(a, 80, "A2");  // waits: B still reads
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "B+"}));
  // Now B wants more too: nobody would ever give any back, so the oldest goes on.
  Start(b, 60, "B2");
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "B+", "A2+"}));
  EXPECT_EQ(budget_->InUse(), 120u);
  Reset(a);
  EXPECT_EQ(outcomes_.back(), "B2+");
  EXPECT_EQ(budget_->InUse(), 60u);
}

TEST_F(BodyBudgetTest, NoCapacityMeansNoBound) {
  auto unbounded = std::make_shared<BodyBudget>(0);
  BodyBudget::Hold a(unbounded), b(unbounded);
  Start(a, 1u << 30, "A");
  Start(b, 1u << 30, "B");
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"A+", "B+"}));
}

}  // namespace
}  // namespace velmora::net
