#include "net/runtime.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace velmora::net {

namespace {
size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs the loop until it is stopped. A handler that throws (an allocation failure inside a
// completion handler, a fault in a library callback) ends that handler only: the failure is
// logged and the loop goes on, so one connection can never take the process down.
void RunLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Error(std::string("I/O loop: a handler failed: ") + e.what());
    } catch (...) {
      log::Error("I/O loop: a handler failed with an unknown exception");
    }
  }
}
}  // namespace

Runtime::Runtime(size_t io_threads, size_t workers)
    : workers_(workers ? workers : std::max<size_t>(8, 4 * Cores())) {
  const size_t n = io_threads ? io_threads : Cores();
  for (size_t i = 0; i < n; ++i) {
    // One thread runs each loop: the loop may skip the locking meant for several runners.
    loops_.push_back(std::make_unique<Loop>(1));
    loop_ptrs_.push_back(loops_.back().get());
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { RunLoop(*io); });
}

Runtime::~Runtime() {
  Stop();
  // Pending handlers go while every loop still exists: one destroyed on one loop may post to
  // another (a room's last owner releasing it), whose next pass destroys that in turn.
  for (int pass = 0; pass < 3; ++pass) {
    for (auto& loop : loops_) loop->shutdown();
  }
}

boost::asio::io_context& Runtime::NextLoop() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Runtime::Stop() {
  for (auto& g : guards_) g.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  workers_.stop();
  workers_.join();
}

}  // namespace velmora::net
