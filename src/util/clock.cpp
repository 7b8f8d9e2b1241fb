/*
 * Turns std::chrono clock readings into plain integer counts, cutting off any fraction of a unit.
 */
#include "util/clock.h"

#include <chrono>

namespace velmora::util {

int64_t SystemClock::UnixMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::SteadyMs() const { return SteadyNowMs(); }

int64_t NowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadyNowMs() {
  using namespace std::chrono;
  // This clock's epoch is unspecified, so only the difference between two readings carries
  // meaning.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::util
