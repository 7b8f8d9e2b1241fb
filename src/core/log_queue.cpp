/*
 * Moves log records from the calling threads to a single writer thread that owns the sinks.
 * Callers append under mu_; the writer swaps the whole queue out, works through it without the
 * lock, flushes the sinks and then publishes its progress in written_. Flush compares that with
 * enqueued_, and Apply relies on it to know that its sinks are in place.
 */
#include "core/log_queue.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/strings.h"

namespace velmora::log::internal {

LogQueue& LogQueue::Get() {
  static LogQueue* queue = new LogQueue;
  return *queue;
}

LogQueue::LogQueue() : owner_pid_(::getpid()) {
  // Installing before the thread starts lets the constructor touch sinks_ without a lock.
  // Afterwards changes go through the queue, including the one made at exit.
  Install(UnconfiguredFilters());
  std::thread([this] { Run(); }).detach();
  std::atexit([] { LogQueue::Get().Apply(UnconfiguredFilters()); });
}

bool LogQueue::Enabled(Level level) const {
  return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
}

void LogQueue::Push(Record r) {
  const bool may_drop = r.level < Level::kError;
  Enqueue(std::move(r), may_drop);
}

void LogQueue::Apply(std::vector<FilterSpec> filters) {
  Enqueue(Reconfigure{std::move(filters)}, false);
  Flush();
}

void LogQueue::Flush() {
  // A forked child has no writer thread: waiting would never end (a child that calls exit()
  // runs the exit handler too).
  if (::getpid() != owner_pid_) return;
  std::unique_lock lock(mu_);
  // The target is fixed here, so records queued later by other threads cannot prolong the wait.
  std::uint64_t target = enqueued_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

void LogQueue::Hold(bool hold) {
  {
    std::lock_guard lock(mu_);
    held_ = hold;
  }
  work_cv_.notify_one();
}

void LogQueue::SetLimit(size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit == 0 ? kMaxQueued : limit;
  }
  room_cv_.notify_all();
}

size_t LogQueue::Blocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

void LogQueue::Enqueue(Item item, bool may_drop) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= limit_) {
    if (may_drop) {
      ++dropped_;
      return;
    }
    // Counted before the wait releases mu_, so Blocked() can see this caller while it sleeps.
    ++blocked_;
    room_cv_.wait(lock, [&] { return queue_.size() < limit_; });
    --blocked_;
  }
  // The writer only sleeps on an empty queue, so only the first record needs to wake it.
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(item));
  ++enqueued_;
  lock.unlock();
  if (was_empty) work_cv_.notify_one();
}

void LogQueue::TakeBatch(std::uint64_t* last, std::uint64_t* dropped) {
  {
    std::unique_lock lock(mu_);
    work_cv_.wait(lock, [&] { return !queue_.empty() && !held_; });
    // batch_ is empty at this point, so the swap empties the queue in one step and callers are
    // held up only briefly.
    batch_.swap(queue_);
    *last = enqueued_;
    *dropped = std::exchange(dropped_, 0);
  }
  room_cv_.notify_all();
}

void LogQueue::Run() {
  for (;;) {
    std::uint64_t last = 0;
    std::uint64_t dropped = 0;
    TakeBatch(&last, &dropped);
    for (Item& item : batch_) {
      if (auto* record = std::get_if<Record>(&item)) {
        Dispatch(*record);
      } else {
        Install(std::get<Reconfigure>(item).filters);
      }
    }
    batch_.clear();
    if (dropped > 0) {
      // Dispatched directly, so this warning needs no room in the queue and cannot be dropped
      // itself.
      Dispatch(Record{Level::kWarning, Clock::now(), std::source_location::current(),
                      Sprintf("log queue full: %llu records dropped", static_cast<unsigned long long>(dropped))});
    }
    // Flushing must come before written_ moves on, or Flush() could return while text still sat in
    // a buffer.
    for (auto& sink : sinks_) sink->Flush();
    {
      std::lock_guard lock(mu_);
      written_ = last;
    }
    written_cv_.notify_all();
  }
}

void LogQueue::Dispatch(const Record& r) {
  for (auto& sink : sinks_) {
    if (r.level >= sink->level()) sink->Write(r);
  }
}

void LogQueue::Install(const std::vector<FilterSpec>& filters) {
  // The old sinks are closed before the new ones open: a new sink may rotate the very same
  // file.
  sinks_.clear();
  min_level_.store(OpenSinks(filters, &sinks_), std::memory_order_relaxed);
}

}  // namespace velmora::log::internal
