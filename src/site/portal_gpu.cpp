/*
 * Runs the GPU probe outside the lock and lets calls that arrive meanwhile sleep until a finish
 * count moves, then share its outcome.
 */
#include "site/portal_gpu.h"

#include "media/gpu_probe.h"

namespace velmora::site {

SharedGpuProbe::SharedGpuProbe(std::function<bool()> probe)
    : probe_(probe ? std::move(probe) : std::function<bool()>(media::DetectGPU)) {}

bool SharedGpuProbe::Detect() {
  std::unique_lock lock(mu_);
  if (running_) {
    // Counting finishes, not watching running_, releases this waiter even if another probe has
    // already started.
    const uint64_t waiting_for = finished_ + 1;
    done_.wait(lock, [&] { return finished_ >= waiting_for; });
    return result_;
  }
  running_ = true;
  lock.unlock();
  bool result = false;
  try {
    result = probe_();
  } catch (...) {
    result = false;  // a probe that cannot run finds no GPU
  }
  lock.lock();
  result_ = result;
  ++finished_;
  running_ = false;
  done_.notify_all();
  return result;
}

}  // namespace velmora::site
