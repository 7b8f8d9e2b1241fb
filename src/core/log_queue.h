// The logger's queue and its one writer thread. A log call pushes its Record under a short
// mutex; the writer takes the whole queue at once, hands every record to each sink whose
// level it reaches, flushes the sinks and publishes how far it got, which is what Flush()
// waits for. A reconfiguration travels through the same queue, so the records queued before
// it go to the old sinks and the ones after to the new sinks.
//
// The queue holds at most kMaxQueued items. When it is full, a record below ERROR is dropped
// (the writer later writes a WARNING saying how many) while ERROR and CRITICAL records and
// reconfigurations wait for room. Every member is thread-safe. Internal to the logger.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/log_config.h"
#include "core/log_format.h"
#include "core/log_sink.h"

namespace velmora::log::internal {

// Records waiting for the writer; beyond this, records below ERROR are dropped and ERROR and
// CRITICAL records wait. 100 000 short records is a few tens of megabytes at worst.
inline constexpr size_t kMaxQueued = 100000;

class LogQueue {
 public:
  // The process's queue, created (with its writer thread, starting with the unconfigured
  // sinks) on first use and never destroyed: the writer thread and late log calls from other
  // objects' destructors may still use it while the process exits. At exit the unconfigured
  // sinks are put back, which closes every file.
  static LogQueue& Get();

  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Whether some sink takes records of level.
  bool Enabled(Level level) const;

  // Queues r for the writer (dropped when the queue is full and r is below ERROR).
  void Push(Record r);

  // Queues the sinks of filters and waits until the writer has put them in place (the old
  // sinks closed first).
  void Apply(std::vector<FilterSpec> filters);

  // Waits until everything queued before the call is written and flushed. Returns at once
  // in a forked child, which has no writer thread.
  void Flush();

  // Test hooks: while held, the writer leaves the queue alone; the bound can be lowered (0
  // restores kMaxQueued); Blocked counts the callers waiting for room.
  void Hold(bool hold);
  void SetLimit(size_t limit);
  size_t Blocked();

 private:
  struct Reconfigure {
    std::vector<FilterSpec> filters;
  };
  using Item = std::variant<Record, Reconfigure>;

  LogQueue();
  void Enqueue(Item item, bool may_drop);
  // The writer thread's loop.
  void Run();
  // Takes the waiting items (blocking until there are some and the writer is not held) into
  // batch_; answers how many items were ever queued and how many records were dropped.
  void TakeBatch(std::uint64_t* last, std::uint64_t* dropped);
  void Dispatch(const Record& r);
  // Closes the current sinks (before opening new ones, which may rotate the same files) and
  // opens those of the enabled filters.
  void Install(const std::vector<FilterSpec>& filters);

  std::atomic<int> min_level_{kNothingEnabled};
  const pid_t owner_pid_;  // the process whose writer thread this is

  std::mutex mu_;
  std::condition_variable work_cv_;     // queue not empty
  std::condition_variable room_cv_;     // queue below its bound
  std::condition_variable written_cv_;  // written_ moved on
  std::deque<Item> queue_;
  std::uint64_t enqueued_ = 0;  // items ever queued
  std::uint64_t written_ = 0;   // items handled by the writer and flushed
  std::uint64_t dropped_ = 0;   // low-level records dropped since the writer last looked
  size_t limit_ = kMaxQueued;   // queue bound (lowered by tests)
  size_t blocked_ = 0;          // ERROR/CRITICAL callers waiting for room
  bool held_ = false;           // tests: the writer leaves the queue alone

  // Writer thread only (and the constructor). The batch is a member rather than a local of
  // Run so that its memory stays reachable from here: a forked child has no writer thread
  // whose stack a leak checker could scan.
  std::deque<Item> batch_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace velmora::log::internal
