// The runtime's I/O loops: a handler that throws ends that handler only; the loop keeps
// serving the work posted after it.
#include "net/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace velmora::net
