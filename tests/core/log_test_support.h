// Helpers shared by the logger's tests.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "core/log.h"
#include "support/test_support.h"

namespace velmora::testing {

// Puts TZ in place for the object's lifetime (localtime_r only reads it again after tzset).
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    log::Flush();  // the logger's writer thread converts times too: let it go idle first
    env_.emplace("TZ", tz);
    tzset();
  }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// 2021-03-04 05:06:07 UTC: 08:06:07 on the 4th in the zone "XYZ-3" (three hours east).
inline std::chrono::system_clock::time_point FixedTime() {
  std::tm utc{};
  utc.tm_year = 2021 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 4;
  utc.tm_hour = 5;
  utc.tm_min = 6;
  utc.tm_sec = 7;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

}  // namespace velmora::testing
