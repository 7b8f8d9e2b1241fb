#include "util/executor.h"

#include <algorithm>
#include <utility>

namespace velmora::util {

bool InlineExecutor::Post(Task fn) {
  fn();
  return true;
}

bool InlineExecutor::PostAfter(std::chrono::milliseconds, Task fn) {
  fn();
  return true;
}

namespace {

// Heap order for the timetable: the earliest due time (then the earliest posted) on top.
template <typename D>
bool Later(const D& a, const D& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  live_threads_ = threads;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  Stop();
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPoolExecutor::Post(Task fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
  }
  work_cv_.notify_one();
  return true;
}

bool ThreadPoolExecutor::PostAfter(std::chrono::milliseconds delay, Task fn) {
  if (delay.count() <= 0) return Post(std::move(fn));
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    timetable_.push_back({std::chrono::steady_clock::now() + delay, next_seq_++, std::move(fn)});
    std::push_heap(timetable_.begin(), timetable_.end(), Later<Delayed>);
  }
  // Every idle worker may be sleeping until a later due time: wake them to look again.
  work_cv_.notify_all();
  return true;
}

void ThreadPoolExecutor::Stop() {
  std::vector<Delayed> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(timetable_);
  }
  work_cv_.notify_all();
  // The dropped functions are destroyed here, outside the lock: their captures may post.
}

bool ThreadPoolExecutor::Join(std::chrono::milliseconds timeout) {
  Stop();
  {
    std::unique_lock lock(mu_);
    if (!idle_cv_.wait_for(lock, timeout, [this] { return live_threads_ == 0; })) return false;
  }
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();  // has returned already: no wait
  }
  return true;
}

size_t ThreadPoolExecutor::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void ThreadPoolExecutor::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!timetable_.empty() && timetable_.front().due <= now) {
      std::pop_heap(timetable_.begin(), timetable_.end(), Later<Delayed>);
      queue_.push_back(std::move(timetable_.back().fn));
      timetable_.pop_back();
    }
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      // Another idle worker can take the next one while this task runs.
      if (!queue_.empty()) work_cv_.notify_one();
      lock.unlock();
      task();
      task = nullptr;  // its captures go away outside the lock
      lock.lock();
      --running_;
      continue;
    }
    if (stopped_) break;
    if (timetable_.empty()) {
      work_cv_.wait(lock);
    } else {
      // A copy: wait_until reads the time again after waking, when the timetable may have
      // changed under the lock it gave up.
      const auto due = timetable_.front().due;
      work_cv_.wait_until(lock, due);
    }
  }
  --live_threads_;
  idle_cv_.notify_all();
}

}  // namespace velmora::util
