// The runtime's worker pool seen as a util::Executor, so code that posts background work
// takes an Executor& and never includes Asio.
#pragma once

#include <chrono>

#include "util/executor.h"

namespace velmora::net {

class Runtime;

// Posts onto net::Runtime::Workers(). Post and PostAfter always take the work; work posted
// once the runtime has stopped is dropped with the pool, and so is a delayed function whose
// time has not come when the runtime stops. The runtime must outlive this object and every
// function posted through it. Thread-safe.
class WorkerExecutor final : public util::Executor {
 public:
  explicit WorkerExecutor(Runtime& runtime) : runtime_(runtime) {}

  bool Post(Task fn) override;
  // Waits on a timer of the pool (no thread is held while waiting).
  bool PostAfter(std::chrono::milliseconds delay, Task fn) override;

 private:
  Runtime& runtime_;
};

}  // namespace velmora::net
