// The real-time plumbing under the WebSocket connections and the rooms: ending a channel for
// good and the fixed-period ticker. Each case runs its own io_context on the test thread until
// no work is left, so every ending is observed exactly, without timing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/realtime.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

TEST(ShutChannel, ReleasesAWaitingSenderAndEndsReceiving) {
  asio::io_context io;
  Strand strand = asio::make_strand(io.get_executor());
  FrameChannel ch(strand, 1);
  ASSERT_TRUE(ch.try_send(error_code{}, std::make_shared<const std::string>("first")));

  std::optional<error_code> send_result;
  std::optional<error_code> receive_result;
  auto sender = [&]() -> asio::awaitable<void> {
    // The channel is full: this send waits until the channel is shut.
    FramePtr second = std::make_shared<const std::string>("second");
    auto [ec] = co_await ch.async_send(error_code{}, std::move(second), kTuple);
    send_result = ec;
  };
  asio::co_spawn(strand, sender, asio::detached);
  asio::post(strand, [&]() {
    ShutChannel(ch);
    auto receiver = [&]() -> asio::awaitable<void> {
      auto [ec, frame] = co_await ch.async_receive(kTuple);
      receive_result = ec;
    };
    asio::co_spawn(strand, receiver, asio::detached);
  });
  io.run();

  ASSERT_TRUE(send_result.has_value());
  EXPECT_TRUE(*send_result);
  ASSERT_TRUE(receive_result.has_value());
  EXPECT_TRUE(*receive_result);
  EXPECT_FALSE(ch.try_send(error_code{}, std::make_shared<const std::string>("late")));
}

// A tick function's record: how often it ran, whether always on the strand, and a token whose
// release shows that the ticker has let go of the function.
struct TickRecord {
  int ticks = 0;
  bool off_strand = false;
  std::weak_ptr<int> token;
};

TEST(Ticker, EndsWhenTheFunctionAnswersFalseAndLetsGoOfIt) {
  asio::io_context io;
  Strand strand = asio::make_strand(io.get_executor());
  TickRecord rec;
  {
    Ticker ticker(strand);
    auto token = std::make_shared<int>(0);
    rec.token = token;
    ticker.Start(1ms, [&rec, &strand, token]() {
      rec.off_strand |= !strand.running_in_this_thread();
      return ++rec.ticks < 3;
    });
    io.run();  // returns once the loop has ended
  }
  EXPECT_EQ(rec.ticks, 3);
  EXPECT_FALSE(rec.off_strand);
  EXPECT_TRUE(rec.token.expired());
}

TEST(Ticker, StopAndDroppingTheTickerEndIt) {
  struct Case {
    const char* how;
    int end_after;  // ticks before the ending; 0: before the first tick
    bool drop;      // end by destroying the Ticker instead of Stop()
    std::chrono::steady_clock::duration period;
  } cases[] = {
      {"Stop() in the second tick", 2, false, 1ms},
      {"the Ticker destroyed in the second tick", 2, true, 1ms},
      // The loop is waiting on its timer: Stop() wakes it at once, an hour early.
      {"Stop() before the first tick", 0, false, 1h},
      // Dropping does not wake the loop: it ends at its next tick, before calling the function.
      {"the Ticker destroyed before the first tick", 0, true, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    asio::io_context io;
    Strand strand = asio::make_strand(io.get_executor());
    auto ticker = std::make_unique<Ticker>(strand);
    auto end = [&]() {
      if (c.drop) {
        ticker.reset();
      } else {
        ticker->Stop();
      }
    };
    TickRecord rec;
    auto token = std::make_shared<int>(0);
    rec.token = token;
    ticker->Start(c.period, [&rec, &end, &c, token]() {
      if (++rec.ticks == c.end_after) end();
      return true;
    });
    token.reset();
    if (c.end_after == 0) end();
    io.run();  // returns once the loop has ended
    EXPECT_EQ(rec.ticks, c.end_after);
    EXPECT_TRUE(rec.token.expired());
  }
}

}  // namespace
}  // namespace velmora::net
