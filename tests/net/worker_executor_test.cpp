// The runtime's worker pool as a util::Executor: the same contract as the thread pool.
#include "net/worker_executor.h"

#include <gtest/gtest.h>

#include "net/runtime.h"
#include "util/executor_contract.h"

namespace velmora::testing {

struct WorkerPoolMaker {
  net::Runtime runtime{1, 4};
  net::WorkerExecutor workers{runtime};
  util::Executor& executor() { return workers; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(WorkerPool, ExecutorContract, ::testing::Types<WorkerPoolMaker>);

}  // namespace velmora::testing
