// The server's one clock. Wall-clock readings (creation times, versions, times to live) and
// monotonic readings (lifespans of in-memory tables) come from here, so a test drives expiry
// by moving a ManualClock instead of sleeping, and no subsystem keeps a clock of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the Unix epoch (times to live, createTime).
  virtual int64_t UnixMs() const = 0;
  // A monotonic reading in milliseconds (lifespans of the in-memory tables).
  virtual int64_t SteadyMs() const = 0;
  int64_t UnixSeconds() const { return UnixMs() / 1000; }
};

// The system clocks. Thread-safe.
class SystemClock final : public Clock {
 public:
  int64_t UnixMs() const override;
  int64_t SteadyMs() const override;
};

// A clock that only moves when told; both readings move together. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  int64_t UnixMs() const override { return unix_ms_.load(); }
  int64_t SteadyMs() const override { return steady_ms_.load(); }
  void AdvanceMs(int64_t ms) { unix_ms_ += ms; steady_ms_ += ms; }
  void AdvanceSeconds(int64_t s) { AdvanceMs(s * 1000); }

 private:
  std::atomic<int64_t> unix_ms_;
  std::atomic<int64_t> steady_ms_{1'000'000};
};

// Wall-clock nanoseconds since the Unix epoch: the unit of content times, room versions and
// message ids. Not monotonic (it follows the system clock).
int64_t NowNanos();

// Monotonic milliseconds, for uptimes and durations.
int64_t SteadyNowMs();

}  // namespace velmora::util
