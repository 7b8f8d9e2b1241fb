// The GPU probe behind the server information routes, shared: probing runs ffmpeg with the
// hardware encoder, which takes one of the card's few encoder sessions for as long as it
// runs. A console that polls /vl/portal/gpu from several tabs must not take sessions from
// the transcodes, so at most one probe runs at a time and every request that arrives while
// it runs gets that probe's result.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velmora::site {

class SharedGpuProbe {
 public:
  // probe answers whether a usable GPU encoder is there (blocking); media::DetectGPU when
  // left empty.
  explicit SharedGpuProbe(std::function<bool()> probe = {});

  // Runs the probe and answers its result; a call made while a probe runs waits for that
  // probe and answers its result instead of starting another. Blocking (worker pool only);
  // thread-safe.
  bool Detect();

 private:
  std::function<bool()> probe_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t finished_ = 0;  // probes finished so far
  bool result_ = false;    // result of the last finished probe
};

}  // namespace velmora::site
