/*
 * Holds the slower half of the metric cells: dealing shards to threads, filtering bucket bounds at
 * construction and adding up readings.
 */
#include "metrics/counters.h"

namespace velmora::metrics {

namespace internal {
std::atomic<bool> g_counting{true};

size_t ShardIndex() {
  static std::atomic<size_t> next{0};
  // Evaluated once per thread, which then keeps its shard; the 17th thread wraps round to shard 0
  // and shares it.
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % Counter::kShards;
  return index;
}
}  // namespace internal

void SetCounting(bool on) { internal::g_counting.store(on, std::memory_order_relaxed); }

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const Shard& s : shards_) sum += s.value.load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(std::span<const uint64_t> bounds, double scale) : scale_(scale) {
  for (uint64_t b : bounds) {
    if (size_ == kMaxBuckets) break;
    if (size_ > 0 && b <= bounds_[size_ - 1]) continue;  // keeps the bounds strictly rising
    bounds_[size_++] = b;
  }
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  uint64_t running = 0;
  // Bucket counts 2, 3, 1 under bounds 10 and 20 read as 2, 5, 6; the last pass adds +Inf, which
  // has no bound.
  for (size_t i = 0; i <= size_; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(running);
    if (i < size_) r.upper_bounds.push_back(static_cast<double>(bounds_[i]) * scale_);
  }
  r.count = running;
  r.sum = static_cast<double>(sum_.load(std::memory_order_relaxed)) * scale_;
  return r;
}

}  // namespace velmora::metrics
