/*
 * Limits the work given to an executor with one atomic counter of running and waiting pieces.
 * Submit takes a place through Admit, posts the work, and the task returns the place after fn.
 * TryPost leaves it there, while Run blocks on a promise set by the follow-up step.
 */
#include "auth/password_pool.h"

#include <algorithm>
#include <future>
#include <thread>

namespace velmora::auth {

namespace {

size_t ThreadsFor(size_t threads) {
  if (threads > 0) return threads;
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

PasswordPool::PasswordPool(size_t threads, size_t queue_depth)
    : threads_(ThreadsFor(threads)),
      queue_depth_(queue_depth),
      executor_(std::make_unique<util::ThreadPoolExecutor>(threads_)) {}

PasswordPool::~PasswordPool() {
  executor_->Stop();
  executor_.reset();  // waits for the admitted work
}

bool PasswordPool::Admit() {
  const size_t limit = threads_ + queue_depth_;
  size_t now = admitted_.load();
  do {
    // A failed exchange reloads now, so the limit is tested again. With 4 threads and depth 8, the
    // thirteenth piece is refused.
    if (now >= limit) return false;
  } while (!admitted_.compare_exchange_weak(now, now + 1));
  return true;
}

bool PasswordPool::Submit(std::function<void()> fn, std::function<void()> then) {
  if (!Admit()) return false;
  bool taken = executor_->Post([this, fn = std::move(fn), then = std::move(then)] {
    fn();
    // Freed before then runs, so a woken Run caller no longer occupies a place.
    admitted_.fetch_sub(1);
    if (then) then();
  });
  if (!taken) admitted_.fetch_sub(1);
  return taken;
}

bool PasswordPool::TryPost(std::function<void()> fn) { return Submit(std::move(fn), nullptr); }

util::Status PasswordPool::Run(const std::function<void()>& fn) {
  // Shared because std::function needs a copyable callable and a promise is move-only.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // fn is referenced: this call waits until it has run.
  if (!Submit([&fn] { fn(); }, [done] { done->set_value(); })) {
    return util::Status::Unavailable("password checks are busy; try again");
  }
  finished.wait();
  return util::Status::OK();
}

}  // namespace velmora::auth
