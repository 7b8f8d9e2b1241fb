#include "server/lifecycle.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/strings.h"

namespace velmora::server {

void Lifecycle::OnStop(std::string name, std::function<void()> action) {
  actions_.push_back({std::move(name), std::move(action)});
}

util::Status Lifecycle::Stop(std::chrono::milliseconds bound) {
  // Shared with the stopping thread, which may outlive this call when an action overruns.
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    std::string running;  // name of the action under way
    bool finished = false;
  };
  auto progress = std::make_shared<Progress>();
  std::vector<Action> actions;
  actions.swap(actions_);
  if (actions.empty()) return util::Status::OK();
  progress->running = actions.back().name;  // the first to run, before the thread starts

  std::thread stopper([progress, actions = std::move(actions)]() mutable {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      {
        std::lock_guard lock(progress->mu);
        progress->running = it->name;
      }
      it->run();
    }
    std::lock_guard lock(progress->mu);
    progress->finished = true;
    progress->cv.notify_all();
  });

  std::unique_lock lock(progress->mu);
  if (progress->cv.wait_for(lock, bound, [&] { return progress->finished; })) {
    lock.unlock();
    stopper.join();
    return util::Status::OK();
  }
  std::string stuck = progress->running;
  lock.unlock();
  stopper.detach();
  return util::Status::IOError(
      Sprintf("%s did not finish within %lld ms", stuck.c_str(), static_cast<long long>(bound.count())));
}

}  // namespace velmora::server
