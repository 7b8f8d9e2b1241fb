// Plumbing of the real-time rooms (live and director rooms) and of their WebSocket connections:
// the loop a room and its connections run on, the bounded channels between their tasks (on one
// loop, or between threads), ending a channel for good, and a fixed-period ticker.
//
// Brings in Asio (not Beast): include it only from src/net/ and the room runtime files, never
// from an HTTP handler file.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The executor of one I/O loop: a loop is run by one thread, so everything placed on it runs
// serially. The concrete type keeps type-erased executor machinery off the hot path.
using LoopExecutor = asio::io_context::executor_type;

// A serial executor over threads that may run side by side (work that is not tied to a loop).
using Strand = asio::strand<asio::any_io_executor>;

// Completion token of the real-time tasks: `co_await op(kTuple)` gives the error code with the
// results instead of throwing.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Encoded frame bytes, built once and shared by every queue that carries them.
using FramePtr = std::shared_ptr<const std::string>;

// A bounded queue between tasks carrying T... per item. Sending waits while it is full (or
// fails at once with try_send); receiving waits while it is empty. Both end with an error once
// the channel is shut (ShutChannel).
template <typename... T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T...)>;

// A bounded queue between tasks of one loop: like Channel, without locks.
template <typename... T>
using LoopChannel =
    asio::experimental::basic_channel<LoopExecutor, asio::experimental::channel_traits<>, void(error_code, T...)>;

// Frames to write or frames read.
using FrameChannel = Channel<FramePtr>;

// A wake-up without data ("look for news"); with capacity 1 repeated signals fold into one.
using SignalChannel = Channel<>;

// Ends a channel for good. close() alone completes only waiting receivers; a sender waiting on
// a full channel would wait forever, so waiting operations are cancelled first. Call it on the
// strand (or loop) of the channel's senders so that none starts waiting in between.
template <typename C>
void ShutChannel(C& ch) {
  ch.cancel();
  ch.close();
}

// Calls a function at a fixed period on an executor (a loop or a strand). Ticks keep to the grid start + k x period and
// do not drift; a tick that comes late is not made up for: the next one is a full period after
// it. The ticker ends when Stop() is called, when the Ticker object goes away (at its next
// tick at the latest) or when the function answers false.
//
// The running loop owns its timer and the function (with whatever the function holds) and
// releases them when it ends. Start and Stop may be called from any thread; the function runs
// on the executor.
class Ticker {
 public:
  explicit Ticker(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~Ticker() { state_->stopped = true; }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts the loop: the first call of tick() comes one period from now. Call it once.
  void Start(std::chrono::steady_clock::duration period, std::function<bool()> tick) {
    auto loop = [state = state_, period, tick = std::move(tick)]() { return Loop(state, period, tick); };
    asio::co_spawn(state_->timer.get_executor(), std::move(loop), asio::detached);
  }

  // Ends the loop before its next tick. Thread-safe; stopping twice is harmless.
  void Stop() {
    state_->stopped = true;
    asio::post(state_->timer.get_executor(), [state = state_]() { state->timer.cancel(); });
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // executor only
    std::atomic<bool> stopped{false};
  };

  static asio::awaitable<void> Loop(std::shared_ptr<State> state, std::chrono::steady_clock::duration period,
                                    std::function<bool()> tick) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    while (!state->stopped) {
      state->timer.expires_at(next);
      auto [ec] = co_await state->timer.async_wait(kTuple);
      if (ec || state->stopped) break;
      next += period;
      if (const auto now = Clock::now(); next < now) next = now + period;
      if (!tick()) break;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::net
