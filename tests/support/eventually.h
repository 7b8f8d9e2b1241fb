// Bounded waiting for a condition that the code under test reaches on threads of its own,
// where it offers no hook to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testing {

// Polls cond every step until it holds or bound has passed; whether it came true.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace velmora::testing
