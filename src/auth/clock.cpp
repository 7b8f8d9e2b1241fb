/*
 * Reads the system and steady clocks as whole milliseconds.
 */
#include "auth/clock.h"

#include <chrono>

namespace velmora::auth {

int64_t SystemClock::UnixMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Not a date: only differences between two readings mean something.
int64_t SystemClock::SteadyMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::auth
