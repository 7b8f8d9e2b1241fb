// Watches that every I/O loop keeps turning. A loop that runs a blocking call (a stuck
// handler, a long computation) stops serving every connection and room placed on it; the
// watch notices by posting a small probe to each loop and seeing how long it waits to run.
//
// Free of Asio, so a handler file (the diagnostics listener) can use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::util {
class Clock;
}

namespace velmora::net {

class Runtime;

class LoopWatch {
 public:
  // Watches the loops of runtime, which must outlive the watch's checks (probes already
  // posted may run after the watch has gone). clock gives the monotonic readings (null: the
  // system clock).
  LoopWatch(Runtime& runtime, std::shared_ptr<const util::Clock> clock = nullptr);
  ~LoopWatch();
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  struct Stall {
    size_t loop = 0;        // index in Runtime::Loops()
    int64_t waited_ms = 0;  // how long its probe has waited so far
  };
  // Answers every loop whose probe has waited at least `stall`, and posts a new probe to each
  // loop that has none waiting. A loop is only found stalled by a probe posted by an earlier
  // call, so call it regularly (a ticker) as well as when asked. Thread-safe.
  std::vector<Stall> Check(std::chrono::milliseconds stall);

  // Calls Check every `period` on a thread of its own until the watch goes away, so probes
  // are always under way and a loop blocked since long ago is reported at the first ask.
  void StartTicking(std::chrono::milliseconds period);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::net
