// Executors: where background work runs. Code that hands work to "some other thread" (upload
// queues, retries, media jobs) takes an Executor& and never names a thread pool type, so it
// pulls in no Asio and a test can hand it an InlineExecutor or a small ThreadPoolExecutor.
// The server's worker pool is offered as an Executor by net/worker_executor.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::util {

class Executor {
 public:
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Runs fn once, soon, on one of the executor's threads. Returns true when the executor
  // took fn; false when it no longer takes work (stopped), in which case fn is destroyed
  // without running. fn must not throw: an exception escaping it is a programming fault.
  // Thread-safe; never blocks on running work, so it may be called from an I/O loop.
  virtual bool Post(Task fn) = 0;

  // Like Post, but fn runs no sooner than `delay` from now. What happens to a delayed fn
  // whose time has not come when the executor stops is the executor's to document.
  virtual bool PostAfter(std::chrono::milliseconds delay, Task fn) = 0;
};

// Runs every function at once on the caller's thread, inside Post. PostAfter does not wait:
// the delay is ignored and fn runs at once too. For tests and for callers that want
// "background" work done in line. Always takes work.
class InlineExecutor final : public Executor {
 public:
  bool Post(Task fn) override;
  bool PostAfter(std::chrono::milliseconds delay, Task fn) override;
};

// A fixed set of threads taking tasks from one unbounded queue, first in first out (with one
// thread, tasks run one after another in the order they were posted). Delayed tasks wait in
// a timetable until they are due, then join the queue.
//
// Stopping is in two steps: Stop() refuses new work (Post/PostAfter return false) and drops
// the delayed tasks that are not yet due; tasks already queued still run. Join(timeout)
// waits for the queue to empty and the threads to end, within a bound. The destructor stops
// and waits without a bound for the running tasks, so call Stop and Join first where the
// wait must be bounded. Every method is thread-safe except that Join and the destructor must
// not be called from one of the executor's own threads.
class ThreadPoolExecutor final : public Executor {
 public:
  // Starts `threads` threads (at least one).
  explicit ThreadPoolExecutor(size_t threads);
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  bool Post(Task fn) override;
  // A delayed task that is not due when Stop() is called is destroyed without running.
  bool PostAfter(std::chrono::milliseconds delay, Task fn) override;

  // Refuses new work from now on. Queued tasks still run; delayed tasks not yet due are
  // dropped. Idempotent.
  void Stop();

  // Stops (as Stop) and waits up to `timeout` for every queued and running task to finish.
  // Returns true when all work is done and the threads have ended; false when the bound
  // passed first (the remaining tasks keep running and finish in the background; a later
  // Join or the destructor waits for them).
  bool Join(std::chrono::milliseconds timeout);

  // Tasks queued or running right now (delayed tasks not yet due are not counted).
  size_t Pending() const;

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;  // keeps equal due times in posting order
    Task fn;
  };

  void WorkerLoop();

  std::mutex join_mu_;               // one joiner of threads_ at a time
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // workers: a task is ready, a delay is due, or stop
  std::condition_variable idle_cv_;  // Join: the last task finished
  std::deque<Task> queue_;
  std::vector<Delayed> timetable_;   // a heap, earliest due first
  uint64_t next_seq_ = 0;
  size_t running_ = 0;
  size_t live_threads_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::util
