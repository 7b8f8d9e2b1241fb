// The server's own metric cells: what hot paths bump. Every operation here is a relaxed
// atomic on memory the cell owns: no lock, no allocation, no call into the exposition
// library. The scrape (metrics/exposition.h) reads the cells and builds the exposition
// families from them; a reading taken while other threads bump is a value the cell held at
// some moment, which is all a scrape needs.
//
// Counting can be switched off process-wide (SetCounting(false)): every bump then returns
// after one relaxed load. Readings stay where they were.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::metrics {

// Whether bumps count (default true). Thread-safe; meant for start-up and benchmarks.
void SetCounting(bool on);
namespace internal {
extern std::atomic<bool> g_counting;
// This thread's shard of the sharded counters (threads are dealt shards in turn).
size_t ShardIndex();
}  // namespace internal
inline bool Counting() { return internal::g_counting.load(std::memory_order_relaxed); }

// A monotonically rising count. Bumps land in one of kShards cache lines chosen by the
// bumping thread, so I/O loops counting frames side by side never fight over one line; the
// reading sums them. For counts bumped by many threads at a high rate (frames).
class Counter {
 public:
  static constexpr size_t kShards = 16;
  void Add(uint64_t n = 1) {
    if (!Counting()) return;
    shards_[internal::ShardIndex()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const;

 private:
  struct alignas(64) Shard {
    std::atomic<uint64_t> value{0};
  };
  std::array<Shard, kShards> shards_{};
};

// A count on one atomic: for counts bumped at a modest rate (requests, blocks, tasks).
class PlainCounter {
 public:
  void Add(uint64_t n = 1) {
    if (Counting()) value_.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A level that goes up and down (open connections, rooms). Always kept, also with counting
// off: a level whose ups were skipped would go negative on the downs.
class Gauge {
 public:
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// The highest value ever observed. An observation at or below the mark costs one load.
class HighWater {
 public:
  void Observe(uint64_t v) {
    uint64_t cur = value_.load(std::memory_order_relaxed);
    while (v > cur && Counting() && !value_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A histogram over fixed bucket bounds in integer base units (microseconds for durations).
// Each observation adds to its bucket and to the sum; the reading makes them cumulative.
// Bounds are given ascending; up to kMaxBuckets of them (more are ignored), and the "+Inf"
// bucket is implied.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 20;
  // scale: what one base unit is in the exposed unit (1e-6 for microseconds exposed as
  // seconds).
  Histogram(std::span<const uint64_t> bounds, double scale);

  void Observe(uint64_t v) {
    if (!Counting()) return;
    size_t i = 0;
    while (i < size_ && v > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }
  // Observes the time since start in microseconds.
  void ObserveSince(std::chrono::steady_clock::time_point start) {
    Observe(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
  }

  struct Reading {
    std::vector<double> upper_bounds;       // in the exposed unit, without +Inf
    std::vector<uint64_t> cumulative;       // one more than upper_bounds: the last is +Inf
    uint64_t count = 0;
    double sum = 0;                         // in the exposed unit
  };
  Reading Read() const;

 private:
  std::array<uint64_t, kMaxBuckets> bounds_{};
  size_t size_ = 0;
  double scale_;
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets_{};
  std::atomic<uint64_t> sum_{0};
};

// Bucket bounds in microseconds for request and job durations: 0.5 ms to 60 s.
inline constexpr std::array<uint64_t, 15> kLatencyBoundsUs = {
    500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000, 60000000};

// Observes the time between its construction and its end into a histogram.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { h_.ObserveSince(start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& h_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmora::metrics
