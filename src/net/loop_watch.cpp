#include "net/loop_watch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "net/runtime.h"
#include "util/clock.h"

namespace velmora::net {

struct LoopWatch::State {
  State(Runtime& rt, std::shared_ptr<const util::Clock> c)
      : runtime(rt), clock(c ? std::move(c) : std::make_shared<util::SystemClock>()), posted(rt.LoopCount()) {
    for (auto& p : posted) p.store(-1);
  }
  Runtime& runtime;
  const std::shared_ptr<const util::Clock> clock;
  // Per loop: when its waiting probe was posted (monotonic ms), -1 when none waits.
  std::vector<std::atomic<int64_t>> posted;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread ticker;
};

LoopWatch::LoopWatch(Runtime& runtime, std::shared_ptr<const util::Clock> clock)
    : state_(std::make_shared<State>(runtime, std::move(clock))) {}

LoopWatch::~LoopWatch() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->ticker.joinable()) state_->ticker.join();
}

std::vector<LoopWatch::Stall> LoopWatch::Check(std::chrono::milliseconds stall) {
  std::vector<Stall> out;
  const int64_t now = state_->clock->SteadyMs();
  const auto& loops = state_->runtime.Loops();
  for (size_t i = 0; i < loops.size() && i < state_->posted.size(); ++i) {
    int64_t expected = -1;
    if (state_->posted[i].compare_exchange_strong(expected, now)) {
      // The probe holds the state, not the watch: it may run after the watch has gone.
      boost::asio::post(*loops[i], [state = state_, i] { state->posted[i].store(-1); });
      continue;
    }
    if (now - expected >= stall.count()) out.push_back({i, now - expected});
  }
  return out;
}

void LoopWatch::StartTicking(std::chrono::milliseconds period) {
  if (state_->ticker.joinable()) return;
  state_->ticker = std::thread([this, period] {
    // The first probes go out at once, so every loop is watched from the start.
    std::unique_lock lock(state_->mu);
    do {
      lock.unlock();
      Check(std::chrono::milliseconds::max());
      lock.lock();
    } while (!state_->cv.wait_for(lock, period, [this] { return state_->stop; }));
  });
}

}  // namespace velmora::net
