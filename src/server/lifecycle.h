// The orderly stop of the process. Each start-up step that leaves something running (a
// listener, background threads, rooms, the log writer) registers how to stop it; on a stop
// signal the actions run in the reverse of the order they were registered in, so what
// started last stops first and nothing is stopped while something started after it still
// uses it.
//
//   Lifecycle lifecycle;
//   lifecycle.OnStop("I/O threads and worker pool", [rt] { rt->Stop(); });
//   lifecycle.OnStop("listeners", [front] { front->Close(); });
//   ...
//   Status st = lifecycle.Stop(std::chrono::seconds(5));  // listeners, then the threads
//
// Not thread-safe: register and stop from one thread (start-up's).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::server {

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Registers action, known as name in the stop's report, to run at Stop. The action must
  // not throw; it may block (joining threads), which is what the bound of Stop is for.
  void OnStop(std::string name, std::function<void()> action);

  // Runs every registered action, last registered first, one after the other on a stopping
  // thread, and waits at most bound for all of them together. OK when every action
  // finished in time. Otherwise an IOError naming the action still running; that action
  // and the ones after it are abandoned to the stopping thread, which keeps running
  // detached (they still run, in order, if the stuck one ever returns): the caller should
  // then end the process without destroying what the actions use. Stop takes the
  // registered actions: a second call has nothing to run and answers OK.
  util::Status Stop(std::chrono::milliseconds bound);

  // How many actions are registered and not yet run.
  size_t size() const { return actions_.size(); }

 private:
  struct Action {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Action> actions_;
};

}  // namespace velmora::server
