// The runtime's I/O loops: each loop has a thread of its own and connections are spread over
// them; a handler that throws ends that handler only; the loop keeps serving the work posted
// after it; pending handlers that reach across loops as they go do not outlive the loops.
#include "net/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace velmora::net {
namespace {

TEST(RuntimeTest, AThrowingHandlerDoesNotEndItsLoop) {
  Runtime runtime(1, 1);
  boost::asio::post(runtime.Io(), [] { throw std::runtime_error("a handler failed"); });
  std::promise<void> ran;
  boost::asio::post(runtime.Io(), [&ran] { ran.set_value(); });
  // Without the loop's guard the exception ends the process; with it the next handler runs.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(RuntimeTest, EachLoopRunsOnAThreadOfItsOwnAndLoopsAreHandedOutInTurn) {
  Runtime runtime(3, 1);
  ASSERT_EQ(runtime.LoopCount(), 3u);
  std::set<boost::asio::io_context*> handed;
  for (int i = 0; i < 3; ++i) handed.insert(&runtime.NextLoop());
  EXPECT_EQ(handed.size(), 3u);  // three turns give every loop once
  std::set<std::thread::id> threads;
  for (auto* loop : runtime.Loops()) {
    std::promise<std::thread::id> id;
    boost::asio::post(*loop, [&id] { id.set_value(std::this_thread::get_id()); });
    auto f = id.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    threads.insert(f.get());
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Something owned by a handler pending on one loop that, when it goes, posts to another loop
// (a room released by its last connection stops its tickers on the room's loop).
struct PostsWhenDestroyed {
  boost::asio::io_context* other;
  ~PostsWhenDestroyed() { boost::asio::post(*other, [] {}); }
};

TEST(RuntimeTest, PendingHandlersThatPostToOtherLoopsGoBeforeAnyLoop) {
  for (size_t from : {0u, 1u}) {
    auto runtime = std::make_unique<Runtime>(2, 1);
    auto* source = runtime->Loops()[from];
    auto* target = runtime->Loops()[1 - from];
    std::promise<void> armed;
    boost::asio::post(*source, [&armed, source, target] {
      // A wait that never completes: its handler is still pending when the runtime goes.
      auto timer = std::make_shared<boost::asio::steady_timer>(*source, std::chrono::hours(1));
      auto owned = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{target});
      timer->async_wait([timer, owned](const boost::system::error_code&) {});
      armed.set_value();
    });
    armed.get_future().wait();
    // Under the address sanitizer a post into a loop already destroyed fails the test.
    runtime.reset();
    SUCCEED();
  }
}

}  // namespace
}  // namespace velmora::net
